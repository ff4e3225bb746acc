# tarn_component(NAME <lib> DIR <dir> DEPS <libs...> [TEST_DEPS <libs...>]
#                [SANITIZE_DIRS <test folders...>])
# Every component is one static library from <dir>/src/**/*.cpp with its public
# headers in <dir>/include, and one test binary from <dir>/tests/**/*_test.cpp.
# Tests that start a real Chromium (<dir>/tests/**/*chromium_test.cpp) form a
# second binary, <lib>-chromium-tests, whose tests carry the CTest label
# "chromium" instead of the component's, so `ctest -LE chromium` leaves them
# out. Those in files ending in _serial_chromium_test.cpp (many pages, kills,
# floods) form a third binary, <lib>-serial-chromium-tests, labelled
# "chromium" and "serial": on a two-core runner they would starve, and be
# starved by, the other Chromium tests, so scripts/test.sh runs them apart
# (`ctest -L serial -j 4`, two at a time), before the others
# (`ctest -LE serial`). Every Chromium test counts as two CTest jobs, since
# a page keeps a core busy where most tests wait. The Chromium tests are the
# longest: a higher COST starts them first, so the short tests fill the
# slots beside them instead of leaving them a tail of their own at the end
# of the run. A test's time limit is there to end one that hangs; the
# serial ones get 300 s instead of 180: what their pages do is Chromium's
# own work (huge messages, floods, a hundred pages), which a machine busy
# elsewhere makes several times slower without anything hanging. The tests
# in the folders SANITIZE_DIRS names form <lib>-sanitize-tests, labelled
# "sanitize" beside the component: the sanitizer build of scripts/test.sh
# builds and runs them.
function(tarn_component)
  cmake_parse_arguments(C "" "NAME;DIR" "DEPS;TEST_DEPS;SANITIZE_DIRS" ${ARGN})
  file(GLOB_RECURSE lib_sources CONFIGURE_DEPENDS ${C_DIR}/src/*.cpp)
  add_library(${C_NAME} STATIC ${lib_sources})
  target_include_directories(${C_NAME} PUBLIC ${C_DIR}/include PRIVATE ${C_DIR}/src)
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  if(TARN_BUILD_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${C_DIR}/tests/*_test.cpp)
    set(chromium_sources ${test_sources})
    list(FILTER chromium_sources INCLUDE REGEX "[/_]chromium_test\\.cpp$")
    list(FILTER test_sources EXCLUDE REGEX "[/_]chromium_test\\.cpp$")
    set(sanitize_sources "")
    foreach(d IN LISTS C_SANITIZE_DIRS)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${C_DIR}/tests/${d}/*_test.cpp)
      list(APPEND sanitize_sources ${found})
    endforeach()
    if(sanitize_sources)
      list(REMOVE_ITEM test_sources ${sanitize_sources})
    endif()
    set(serial_sources ${chromium_sources})
    list(FILTER serial_sources INCLUDE REGEX "_serial_chromium_test\\.cpp$")
    list(FILTER chromium_sources EXCLUDE REGEX "_serial_chromium_test\\.cpp$")
    if(test_sources)
      tarn_test_binary(${C_NAME}-tests "${test_sources}" "${C_NAME}")
    endif()
    if(sanitize_sources AND TARN_BUILD_SANITIZE_TESTS)
      tarn_test_binary(${C_NAME}-sanitize-tests "${sanitize_sources}" "${C_NAME};sanitize")
    endif()
    if(chromium_sources)
      tarn_test_binary(${C_NAME}-chromium-tests "${chromium_sources}" chromium PROCESSORS 2 COST 20)
    endif()
    if(serial_sources)
      tarn_test_binary(${C_NAME}-serial-chromium-tests "${serial_sources}" "chromium;serial" PROCESSORS 2 COST 30
        TIMEOUT 300)
    endif()
  endif()
endfunction()

# One gtest binary of a component, each of its tests a CTest test, labelled
# `label` (a list). Further arguments are more test properties. Every test binary links the
# test-support library (tarn_test/tarn_test.hpp).
macro(tarn_test_binary target sources label)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${C_DIR}/src ${C_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${C_NAME} ${C_TEST_DEPS} tarn-test-support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  tarn_test_code(${target})
  # A list cannot pass through PROPERTIES: the first label goes here, the
  # whole list after discovery (tarn_tmux_label).
  set(labels "${label}")
  list(GET labels 0 first_label)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180 LABELS ${first_label} ${ARGN})
  tarn_tmux_label(${target} "${sources}" "${label}")
endmacro()

# Every test of `target` gets the labels `label`, and those that need a live
# tmux the label "tmux" beside them (see tmux_label.cmake), so `ctest -L tmux` and `-LE tmux` select
# them. Call it after gtest_discover_tests: CTest reads the files in order.
# Each test binary also needs the watcher that ends the tmux servers its
# tests leave behind (tarn_test::end_at_exit).
function(tarn_tmux_label target sources label)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_tmux_label.cmake)
  file(WRITE ${script}
    "set(tarn_target [==[${target}]==])\n"
    "set(tarn_label [==[${label}]==])\n"
    "set(tarn_sources [==[${sources}]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/cmake/tmux_label.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  add_dependencies(${target} tarn-test-reaper)
endfunction()

# Marks targets as test code: TARN_TEST_CXX_FLAGS and
# TARN_TEST_UNITY_BUILD_BATCH_SIZE apply to them (see CMakeLists.txt).
function(tarn_test_code)
  separate_arguments(flags UNIX_COMMAND "${TARN_TEST_CXX_FLAGS}")
  foreach(t IN LISTS ARGN)
    target_compile_options(${t} PRIVATE ${flags})
    set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${TARN_TEST_UNITY_BUILD_BATCH_SIZE})
  endforeach()
endfunction()

# Every target defined so far in the calling directory is test code.
macro(tarn_test_code_here)
  get_property(tarn_here DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  tarn_test_code(${tarn_here})
endmacro()
