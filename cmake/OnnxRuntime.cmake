# ONNX Runtime from the folder scripts/setup fills: its C/C++ headers and
# the shared library. The program loads the library from where it lies
# when it first loads a model (src/ml/onnx.cpp) and links only the
# headers; nothing is copied.

set(TAVELARK_ONNXRUNTIME_DIR ${PROJECT_SOURCE_DIR}/.deps/onnxruntime
  CACHE PATH "ONNX Runtime folder (include/, lib/libonnxruntime.so.1)")

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS ${TAVELARK_ONNXRUNTIME_DIR}/include NO_DEFAULT_PATH REQUIRED)
find_file(ONNXRUNTIME_LIBRARY libonnxruntime.so.1
  PATHS ${TAVELARK_ONNXRUNTIME_DIR}/lib NO_DEFAULT_PATH REQUIRED)

# The headers alone. Their C++ interface is set up by hand from the loaded
# library (ORT_API_MANUAL_INIT): every file that includes them must agree on
# that, so the definition travels with the headers.
add_library(onnxruntime_headers INTERFACE)
add_library(onnxruntime::headers ALIAS onnxruntime_headers)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE ${ONNXRUNTIME_INCLUDE_DIR})
target_compile_definitions(onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)

# The library linked in the usual way, for the benchmarks that call the
# engine directly (they call Ort::InitApi() first).
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_LINK_LIBRARIES onnxruntime_headers)

# The engine's environment leaks a few bytes by design; sanitizer runs
# suppress them (.ci/run and every test's environment).
set(TAVELARK_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan-suppressions.txt)
