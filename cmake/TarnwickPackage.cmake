# Install rules and packages of the tarnwick library: headers, library,
# programs, the CMake package and pkg-config.  Included by the root
# CMakeLists.txt when TARNWICK_INSTALL is on, once every target exists.

include(CMakePackageConfigHelpers)

# ---------------------------------------------------------------- install
set(TARNWICK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick")

install(TARGETS tarnwick EXPORT tarnwickTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TARNWICK_PUBLIC_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarnwick")

# An installed program finds a shared libtarnwick next to it, wherever the
# prefix is moved to.
file(RELATIVE_PATH bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
if(TARGET tarnwick-test)
  set_target_properties(tarnwick-test PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  install(TARGETS tarnwick-test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${PROJECT_SOURCE_DIR}/docs/tarnwick-test.1"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
if(TARGET tarnwick-cli)
  set_target_properties(tarnwick-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  install(TARGETS tarnwick-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET tarnwick-parquet)
    file(RELATIVE_PATH libexec_to_lib "/prefix/${TARNWICK_CLI_LIBEXEC_DIR}"
      "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(tarnwick-parquet PROPERTIES INSTALL_RPATH "$ORIGIN/${libexec_to_lib}")
    install(TARGETS tarnwick-parquet RUNTIME DESTINATION ${TARNWICK_CLI_LIBEXEC_DIR})
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/docs/tarnwick.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
# The README, the change log and the licence, with the pages under docs/ that
# the README links to, so that its links resolve in the installed copy too.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs"
  FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "*.csv")

# The Parquet reader, where it was built: its own export set, so that
# tarnwickConfig.cmake offers it as the optional component `parquet` and
# still loads from an install that lacks it.
if(TARGET tarnwick_parquet)
  install(TARGETS tarnwick_parquet EXPORT tarnwickParquetTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${TARNWICK_PARQUET_PUBLIC_HEADERS}
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarnwick")
  install(EXPORT tarnwickParquetTargets NAMESPACE tarnwick:: DESTINATION "${TARNWICK_CMAKE_DIR}")
endif()

# CMake package: find_package(tarnwick CONFIG) gives tarnwick::tarnwick, and
# tarnwick::parquet where the reader is installed.
install(EXPORT tarnwickTargets NAMESPACE tarnwick:: DESTINATION "${TARNWICK_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tarnwickConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tarnwickConfig.cmake"
  INSTALL_DESTINATION "${TARNWICK_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tarnwickConfig.cmake"
  "${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake"
  DESTINATION "${TARNWICK_CMAKE_DIR}")

# pkg-config.  The prefix is written at install time, so that
# `cmake --install build --prefix P` gets P and not the configured prefix.
# libm (log) and POSIX threads (the parallel build) are the library's only
# dependencies: nm shows no libstdc++ symbol in the static archive, so C
# programs link it with cc.  Libs.private carries them for
# `pkg-config --static`; an install that has only the static archive also
# names them in Libs, because then the plain `pkg-config --libs` line links
# that archive too.
set(TARNWICK_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TARNWICK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TARNWICK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(TARNWICK_PC_LIBS_PRIVATE "-lm -pthread")
if(BUILD_SHARED_LIBS)
  set(TARNWICK_PC_LIBS_STATIC "")
else()
  set(TARNWICK_PC_LIBS_STATIC " -lm -pthread")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/tarnwick.pc.in"
  "${PROJECT_BINARY_DIR}/tarnwick.pc.in" @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/tarnwick.pc.in\"
  \"${PROJECT_BINARY_DIR}/tarnwick.pc\" @ONLY)")
install(FILES "${PROJECT_BINARY_DIR}/tarnwick.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# tarnwick-parquet.pc.  The reader is C++ over the core's C calls: a static
# reader needs the codec libraries and the C++ runtime (for a program linked
# by cc), which Libs.private names, and Libs too where only the static
# archive is installed, as for tarnwick.pc.
if(TARGET tarnwick_parquet)
  set(TARNWICK_PARQUET_PC_LIBS_PRIVATE "-lsnappy -lz -lzstd -llz4 -lbrotlidec -lstdc++")
  if(BUILD_SHARED_LIBS)
    set(TARNWICK_PARQUET_PC_LIBS_STATIC "")
  else()
    set(TARNWICK_PARQUET_PC_LIBS_STATIC " ${TARNWICK_PARQUET_PC_LIBS_PRIVATE}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/tarnwick-parquet.pc.in"
    "${PROJECT_BINARY_DIR}/tarnwick-parquet.pc.in" @ONLY)
  install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/tarnwick-parquet.pc.in\"
    \"${PROJECT_BINARY_DIR}/tarnwick-parquet.pc\" @ONLY)")
  install(FILES "${PROJECT_BINARY_DIR}/tarnwick-parquet.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
