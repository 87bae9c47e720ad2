# One test executable per file under test.
#
#   zelvane_add_gtest(NAME SOURCES a.cpp LIBS x y)            GoogleTest, run by CTest
#   zelvane_add_qtest(NAME SOURCES a.cpp LIBS x y [GUI] [LABELS l] [TIMEOUT s])
#                                                             QtTest; GUI ones on the offscreen platform,
#                                                             label x11 for those that need the real X
#                                                             server ./dev test starts
#   zelvane_add_benchmark(NAME SOURCES a.cpp LIBS x y)        Google Benchmark; built, never run by CTest

if(ZELVANE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  # Every test executable, so that a build for the tests alone (the sanitizer pass) can skip the rest.
  add_custom_target(zelvane_tests)
endif()
if(ZELVANE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

function(zelvane_add_gtest name)
  if(NOT ZELVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A test is one file: a unity build (the sanitizer presets) would only wrap it, and GCC then takes its
  # anonymous namespace for another file's.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE zelvane_options ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_dependencies(zelvane_tests ${name})
  add_test(NAME ${name} COMMAND ${name})
endfunction()

function(zelvane_add_qtest name)
  if(NOT ZELVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zelvane_options ${T_LIBS} Qt6::Test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON UNITY_BUILD OFF)
  add_dependencies(zelvane_tests ${name})
  add_test(NAME ${name} COMMAND ${name})
  if(T_GUI)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # Tests on the shared X display take turns (focus and window placement are global), and exit 77
  # when there is no display to run on.
  if("x11" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK x11_display SKIP_RETURN_CODE 77)
  endif()
endfunction()

function(zelvane_add_benchmark name)
  if(NOT ZELVANE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE zelvane_options ${B_LIBS} benchmark::benchmark)
endfunction()
