# One static library per component, includes relative to the repository root,
# and one GoogleTest binary per component registered with ctest.

function(dadur_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE} dadur_warnings)
endfunction()

# Test binaries run from their component's folder so fixtures can be found by relative path.
# Each test case is its own ctest entry, so ctest -j spreads them over the cores.
function(dadur_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} dadur_testing GTest::gtest GTest::gmock GTest::gtest_main dadur_warnings)
  # Test sources are almost half of the compile time and gain nothing from -O2's extra passes
  # (the code under test is built with the libraries' own flags); -O1 compiles them ~40% faster.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    # g++ 12 reports false maybe-uninitialized warnings through std::expected at -O1.
    target_compile_options(${name}_tests PRIVATE -O1 -Wno-maybe-uninitialized)
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name}
               ENVIRONMENT "DADUR_SOURCE_DIR=${PROJECT_SOURCE_DIR};DADUR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
