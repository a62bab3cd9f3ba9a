# tarnwick.parquet (python/tarnwick/parquet.py over the module _parquet),
# where the Parquet reader is built.
if(TARGET tarnwick_parquet)
  pybind11_add_module(_parquet MODULE NO_EXTRAS src/parquet.cpp)
  target_link_libraries(_parquet PRIVATE tarnwick::parquet tarnwick_warnings)
  set_target_properties(_parquet PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${TARNWICK_PYTHON_DIR}"
    CXX_VISIBILITY_PRESET hidden)
  foreach(file parquet.py parquet.pyi)
    configure_file(tarnwick/${file} "${TARNWICK_PYTHON_DIR}/${file}" COPYONLY)
  endforeach()
  if(TARNWICK_INSTALL)
    if(BUILD_SHARED_LIBS)
      # The reader's shared library lies beside the core's.
      get_target_property(tarnwick_parquet_rpath _tarnwick INSTALL_RPATH)
      set_target_properties(_parquet PROPERTIES INSTALL_RPATH "${tarnwick_parquet_rpath}")
    endif()
    install(TARGETS _parquet LIBRARY DESTINATION "${TARNWICK_PYTHON_INSTALL_DIR}/tarnwick"
      COMPONENT python)
    install(FILES tarnwick/parquet.py tarnwick/parquet.pyi
      DESTINATION "${TARNWICK_PYTHON_INSTALL_DIR}/tarnwick" COMPONENT python)
  endif()
endif()
