# ONNX Runtime from the folder scripts/setup fills: its C/C++ headers and
# the shared library. The build's RUNPATH finds the library where it lies;
# nothing is copied.

set(TAVELARK_ONNXRUNTIME_DIR ${PROJECT_SOURCE_DIR}/.deps/onnxruntime
  CACHE PATH "ONNX Runtime folder (include/, lib/libonnxruntime.so.1)")

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS ${TAVELARK_ONNXRUNTIME_DIR}/include NO_DEFAULT_PATH REQUIRED)
find_file(ONNXRUNTIME_LIBRARY libonnxruntime.so.1
  PATHS ${TAVELARK_ONNXRUNTIME_DIR}/lib NO_DEFAULT_PATH REQUIRED)

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})

# The engine's environment leaks a few bytes by design; sanitizer runs
# suppress them (.ci/run and every test's environment).
set(TAVELARK_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan-suppressions.txt)
