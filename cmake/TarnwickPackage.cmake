# Public header layout, shared-library ABI, install rules and packaging of the
# tarnwick library, plus the examples and tools built next to it.  Included at
# the end of the root CMakeLists.txt, once every target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(TARNWICK_INSTALL "Generate install rules for the library, headers, driver and packages"
  ${PROJECT_IS_TOP_LEVEL})
option(TARNWICK_BUILD_EXAMPLES "Build the example programs in examples/" ${PROJECT_IS_TOP_LEVEL})
option(TARNWICK_BUILD_TOOLS "Build the false-positive measuring tool in tools/"
  ${PROJECT_IS_TOP_LEVEL})

# ---------------------------------------------------------------- headers
# Consumers write #include <tarnwick/bloom.h>.  The build tree offers the same
# layout as an install: the generated version header and copies of the public
# headers under build/include/tarnwick.  filter/ stays on the path for the
# project's own "bloom.h" includes; both copies share their include guards.
set(TARNWICK_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
set(TARNWICK_PUBLIC_HEADERS
  "${PROJECT_SOURCE_DIR}/filter/bloom.h"
  "${PROJECT_SOURCE_DIR}/filter/MurmurHash2.h"
  "${TARNWICK_GENERATED_INCLUDE_DIR}/tarnwick/version.h")
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in"
  "${TARNWICK_GENERATED_INCLUDE_DIR}/tarnwick/version.h" @ONLY)
foreach(header bloom.h MurmurHash2.h)
  configure_file("${PROJECT_SOURCE_DIR}/filter/${header}"
    "${TARNWICK_GENERATED_INCLUDE_DIR}/tarnwick/${header}" COPYONLY)
endforeach()
target_include_directories(tarnwick PUBLIC
  $<BUILD_INTERFACE:${TARNWICK_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# ---------------------------------------------------------------- shared library
# The SONAME carries the major version only (libtarnwick.so.0), so a minor or
# patch release can replace the file without relinking its users.  Symbols are
# hidden by default (CXX_VISIBILITY_PRESET in the root); TARNWICK_API exports
# the public operations and nothing else.
set_target_properties(tarnwick PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  C_VISIBILITY_PRESET hidden)

# ---------------------------------------------------------------- examples, tools
if(TARNWICK_BUILD_EXAMPLES)
  add_subdirectory(examples)
  # examples/CMakeLists.txt stays a plain standalone project; our warning flags
  # are added from here.
  foreach(example dedup unknown-words)
    target_link_libraries(${example} PRIVATE tarnwick_warnings)
    set_target_properties(${example} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
  endforeach()
endif()

if(TARNWICK_BUILD_TOOLS)
  add_subdirectory(tools)
endif()

# ---------------------------------------------------------------- install
if(TARNWICK_INSTALL)
  set(TARNWICK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick")

  install(TARGETS tarnwick EXPORT tarnwickTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${TARNWICK_PUBLIC_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarnwick")

  if(TARGET tarnwick-test)
    # An installed driver finds a shared libtarnwick next to it, wherever the
    # prefix is moved to.
    file(RELATIVE_PATH bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(tarnwick-test PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    install(TARGETS tarnwick-test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES "${PROJECT_SOURCE_DIR}/docs/tarnwick-test.1"
      DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  # CMake package: find_package(tarnwick CONFIG) gives tarnwick::tarnwick.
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
  # libm (log) is the library's only dependency: nm shows no libstdc++ symbol
  # in the static archive, so C programs link it with cc.  Libs.private
  # carries libm for `pkg-config --static`; an install that has only the
  # static archive also names it in Libs, because then the plain
  # `pkg-config --libs` line links that archive too.
  set(TARNWICK_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(TARNWICK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(TARNWICK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(TARNWICK_PC_LIBS_PRIVATE "-lm")
  if(BUILD_SHARED_LIBS)
    set(TARNWICK_PC_LIBS_STATIC "")
  else()
    set(TARNWICK_PC_LIBS_STATIC " -lm")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/tarnwick.pc.in"
    "${PROJECT_BINARY_DIR}/tarnwick.pc.in" @ONLY)
  install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/tarnwick.pc.in\"
    \"${PROJECT_BINARY_DIR}/tarnwick.pc\" @ONLY)")
  install(FILES "${PROJECT_BINARY_DIR}/tarnwick.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()

# ---------------------------------------------------------------- consumer tests
# Build small projects against tarnwick the two ways a CMake user embeds it:
# add_subdirectory() of this source tree, and find_package() of an install of
# this build staged by a setup test.  Compilers and flags are passed on so that
# a sanitizer build produces consumers that link.
if(TARNWICK_BUILD_TESTS)
  set(consumer_args
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DBINARY_DIR=${PROJECT_BINARY_DIR}/consumer
    -DGENERATOR=${CMAKE_GENERATOR}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
    "-DC_FLAGS=${CMAKE_C_FLAGS}"
    "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    "-DSHARED=${BUILD_SHARED_LIBS}"
    -DVERSION=${PROJECT_VERSION})
  add_test(NAME consumer.add_subdirectory
    COMMAND ${CMAKE_COMMAND} ${consumer_args} -DMODE=subdirectory
      -P ${PROJECT_SOURCE_DIR}/tests/consumer/run.cmake)
  if(TARNWICK_INSTALL)
    add_test(NAME consumer.install
      COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR}
        --prefix ${PROJECT_BINARY_DIR}/consumer/prefix)
    set_tests_properties(consumer.install PROPERTIES FIXTURES_SETUP tarnwick_installed)
    add_test(NAME consumer.find_package
      COMMAND ${CMAKE_COMMAND} ${consumer_args} -DMODE=package
        -DPREFIX=${PROJECT_BINARY_DIR}/consumer/prefix
        -P ${PROJECT_SOURCE_DIR}/tests/consumer/run.cmake)
    set_tests_properties(consumer.find_package PROPERTIES FIXTURES_REQUIRED tarnwick_installed)
  endif()
  set_tests_properties(consumer.add_subdirectory PROPERTIES TIMEOUT 300)

  if(TARNWICK_BUILD_EXAMPLES)
    foreach(case dedup dedup_bad_args unknown_words unknown_words_bad_args)
      add_test(NAME example.${case}
        COMMAND ${CMAKE_COMMAND} -DCASE=${case} -DBIN_DIR=${PROJECT_BINARY_DIR}
          -P ${PROJECT_SOURCE_DIR}/tests/consumer/examples.cmake)
    endforeach()
  endif()
endif()
