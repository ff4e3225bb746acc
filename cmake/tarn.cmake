# tarn_component(NAME <lib> DIR <dir> DEPS <libs...>)
# Every component is one static library from <dir>/src/**/*.cpp with its public
# headers in <dir>/include, and one test binary from <dir>/tests/**/*_test.cpp.
function(tarn_component)
  cmake_parse_arguments(C "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE lib_sources CONFIGURE_DEPENDS ${C_DIR}/src/*.cpp)
  add_library(${C_NAME} STATIC ${lib_sources})
  target_include_directories(${C_NAME} PUBLIC ${C_DIR}/include PRIVATE ${C_DIR}/src)
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  if(TARN_BUILD_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${C_DIR}/tests/*_test.cpp)
    if(test_sources)
      add_executable(${C_NAME}-tests ${test_sources})
      target_include_directories(${C_NAME}-tests PRIVATE ${C_DIR}/src ${C_DIR}/tests)
      target_link_libraries(${C_NAME}-tests PRIVATE ${C_NAME} ${C_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${C_NAME}-tests PRIVATE
        TARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${C_NAME}-tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 180 LABELS ${C_NAME})
    endif()
  endif()
endfunction()
