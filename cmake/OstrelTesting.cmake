# One GoogleTest program of a test folder: its sources, the module targets it exercises, and
# the test cases CTest discovers in it.
#   ostrel_test(<name> SOURCES <file>... LIBS <target>... [DISCOVERY_TIMEOUT <seconds>]
#               [FILTER <gtest filter>])
function(ostrel_test name)
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT;FILTER" "SOURCES;LIBS" ${ARGN})
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 30)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  set(filter)
  if(arg_FILTER)
    set(filter TEST_FILTER ${arg_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT} ${filter})
endfunction()

# A Google Benchmark program, built only when benchmarks are on.
#   ostrel_benchmark(<name> SOURCES <file>... LIBS <target>...)
function(ostrel_benchmark name)
  if(NOT OSTREL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
endfunction()
