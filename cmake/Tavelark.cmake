# Shared build glue: the warnings target and the helpers that declare a
# component library or a component's test binary.

add_library(tavelark_warnings INTERFACE)
target_compile_options(tavelark_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -ffp-contract=off
  $<$<BOOL:${TAVELARK_WERROR}>:-Werror>)

add_library(tavelark_sanitize INTERFACE)
if(TAVELARK_SANITIZE)
  # A sanitizer's report needs only the line tables of the debug
  # information (-g1): the full information of RelWithDebInfo makes the
  # heaviest test sources a half dearer to compile, for nothing the CI run
  # shows. A Debug build keeps it all, for a debugger.
  target_compile_options(tavelark_sanitize INTERFACE
    -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow
    $<$<CONFIG:RelWithDebInfo>:-g1>)
  # Linked at a fixed address: the checks' data (a source location and a
  # type for each, a pointer in each) would otherwise be relocated, page by
  # page, at every start of a program, tens of megabytes for a test binary
  # and more than half of what such a start costs.
  target_link_options(tavelark_sanitize INTERFACE
    -fsanitize=address,undefined,float-cast-overflow -no-pie)
endif()

# tavelark_library(NAME SOURCES a.cpp b.cpp DEPS tavelark::core ...)
function(tavelark_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavelark_${name} STATIC ${ARG_SOURCES})
  add_library(tavelark::${name} ALIAS tavelark_${name})
  target_include_directories(tavelark_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavelark_${name}
    PUBLIC ${ARG_DEPS} tavelark_sanitize
    PRIVATE tavelark_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# tavelark_test(NAME SOURCES a_test.cpp DEPS tavelark::core ...
#               [PROPERTIES LABELS x ...] [FIRST Suite.Long*] [ALONE Suite.Test])
# One GoogleTest binary per component; tests find the built program through
# TAVELARK_CLI_PATH and the test helpers through TAVELARK_TEST_BIN_DIR.
# PROPERTIES are set on every test found in the binary. The tests that
# FIRST names (a GoogleTest filter: the ones that take minutes) are started
# before the others by a parallel ctest that has no timings of its own yet
# (a fresh clone), so that they do not start last and run on alone. The
# tests that ALONE names run with no other test beside them (RUN_SERIAL);
# every other test may run beside any other.
function(tavelark_test name)
  cmake_parse_arguments(ARG "" "FIRST;ALONE" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} tavelark_test_support
    GTest::gtest GTest::gtest_main tavelark_warnings)
  # A test's own code is glue around the code under test, which keeps the
  # build's flags. Optimised further, it cost a quarter more to compile
  # (-O3) and, with the sanitizers' checks, twice as much (-O2: 67 CPU-s
  # against 33 for the heaviest test source), for no test that needs it.
  target_compile_options(${name}_tests PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  target_compile_definitions(${name}_tests PRIVATE
    TAVELARK_CLI_PATH="$<TARGET_FILE:tavelark-cli>"
    TAVELARK_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests"
    TAVELARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name}_tests tavelark-cli standin_models)
  set(properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${TAVELARK_LSAN_SUPPRESSIONS}"
    ${ARG_PROPERTIES})
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(NOT ARG_FIRST AND NOT ARG_ALONE)
    gtest_discover_tests(${name}_tests ${discovery} PROPERTIES ${properties})
    return()
  endif()
  set(rest "-")
  foreach(filter IN ITEMS ${ARG_FIRST} ${ARG_ALONE})
    string(APPEND rest "${filter}:")
  endforeach()
  gtest_discover_tests(${name}_tests ${discovery} TEST_FILTER "${rest}"
    PROPERTIES ${properties})
  if(ARG_FIRST)
    gtest_discover_tests(${name}_tests ${discovery} TEST_FILTER "${ARG_FIRST}-${ARG_ALONE}"
      PROPERTIES ${properties} COST 1000)
  endif()
  if(ARG_ALONE)
    gtest_discover_tests(${name}_tests ${discovery} TEST_FILTER "${ARG_ALONE}"
      PROPERTIES ${properties} RUN_SERIAL TRUE)
  endif()
endfunction()
