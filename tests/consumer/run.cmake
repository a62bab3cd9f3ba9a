# Configures, builds and runs the consumer project of this directory; a ctest
# test.  Arguments (-D): MODE (subdirectory or package), SOURCE_DIR (tarnwick's
# source tree), BINARY_DIR, GENERATOR, C_COMPILER, CXX_COMPILER, BUILD_TYPE,
# C_FLAGS, CXX_FLAGS, LINKER_FLAGS, SHARED, VERSION, and PREFIX for package.
cmake_minimum_required(VERSION 3.16)

set(build "${BINARY_DIR}/${MODE}")
file(REMOVE_RECURSE "${build}")

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer (${MODE}): ${what} failed (${rc}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

string(FIND "${CXX_FLAGS}" "-fsanitize" sanitized)
if(sanitized EQUAL -1)
  set(sanitized OFF)
else()
  set(sanitized ON)
endif()

step(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${build}"
  -G "${GENERATOR}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}"
  "-DBUILD_SHARED_LIBS=${SHARED}" "-DSANITIZED=${sanitized}"
  "-DMODE=${MODE}" "-DTARNWICK_SOURCE_DIR=${SOURCE_DIR}" "-DEXPECTED_VERSION=${VERSION}"
  "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
step(build "${CMAKE_COMMAND}" --build "${build}")
step(run "${build}/consumer")
if(NOT out STREQUAL "tarnwick ${VERSION}: ok (BLOOM_VERSION, 1)\n")
  message(FATAL_ERROR "consumer (${MODE}) printed:\n${out}")
endif()
