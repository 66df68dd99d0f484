# pellio_module(NAME DEPS dep...)
# Builds every *.cpp of the calling folder except main.cpp into the static
# library pellio_<NAME>; headers sit next to their sources and are included as
# "<module>/<file>.h" from src/.
function(pellio_module name)
  cmake_parse_arguments(PM "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(x IN LISTS PM_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${x}$")
  endforeach()
  if(NOT srcs)
    return()  # a module folder that holds no code yet
  endif()
  add_library(pellio_${name} STATIC ${srcs})
  target_include_directories(pellio_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pellio_${name} PUBLIC ${PM_DEPS})
  pellio_use_pch(pellio_${name} core)
endfunction()

# pellio_tests(NAME DEPS dep... [REAL_CODEX FILTER] [END_TO_END])
# One GoogleTest executable test_<NAME> from every *.cpp of the calling folder,
# with the project's test main (tests/support/test_main.cpp).
# Tests find shared fixtures through PELLIO_SOURCE_DIR and the built programs
# through PELLIO_BINARY_DIR.
# REAL_CODEX names (as a GoogleTest filter) the tests that drive the real
# Codex CLI. They carry the label "codex" and are registered a second time,
# named "codex-<oldest>/<test>" and labelled "codex-oldest", to run against
# the oldest supported Codex: the variable PELLIO_CODEX_BIN_DIR chooses it at
# run time over the build's default (the newest).
option(PELLIO_UNITY_TESTS "Compile test files eight to a unit" ON)
# END_TO_END marks the tests that drive the built programs: they are also
# built where PELLIO_UNIT_TESTS is OFF (the "e2e" preset).
option(PELLIO_UNIT_TESTS "Build the unit tests (the end-to-end tests are built always)" ON)
function(pellio_tests name)
  cmake_parse_arguments(PT "END_TO_END" "REAL_CODEX" "DEPS" ${ARGN})
  if(NOT PELLIO_UNIT_TESTS AND NOT PT_END_TO_END)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A test file named *_windows_test.cpp runs on Windows only; on Windows,
  # the files that need Linux, a real Codex or Linux children stay out
  # (PELLIO_WINDOWS_SKIPPED_TESTS, see cmake/windows.cmake).
  if(WIN32)
    foreach(x IN LISTS PELLIO_WINDOWS_SKIPPED_TESTS)
      list(FILTER srcs EXCLUDE REGEX "/tests/${x}$")
    endforeach()
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${PT_DEPS} GTest::gmock GTest::gtest)
  pellio_use_pch(test_${name} test)
  target_compile_options(test_${name} PRIVATE ${PELLIO_TEST_COMPILE_OPTIONS})
  # Test files share most of what they instantiate (the fixtures, GoogleTest,
  # Asio's coroutine machinery): compiled eight to a unit, each instantiation
  # is compiled once per unit instead of once per file.
  if(PELLIO_UNITY_TESTS)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_compile_definitions(test_${name} PRIVATE
    PELLIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PELLIO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PELLIO_CODEX_BIN_DIR="${PELLIO_CODEX_BIN_DIR}"
    PELLIO_SHARED_DIR="${PELLIO_SHARED_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Each start of a cross-built program goes through its emulator (Wine),
    # which costs about a second: one test per program instead of one per case.
    add_test(NAME test_${name} COMMAND test_${name})
    set_tests_properties(test_${name} PROPERTIES TIMEOUT 600)
    return()
  endif()
  if(NOT PT_REAL_CODEX)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  gtest_discover_tests(test_${name} TEST_FILTER "-${PT_REAL_CODEX}"
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  gtest_discover_tests(test_${name} TEST_FILTER "${PT_REAL_CODEX}"
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS codex)
  gtest_discover_tests(test_${name} TEST_FILTER "${PT_REAL_CODEX}"
                       TEST_PREFIX "codex-${PELLIO_CODEX_OLDEST}/"
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS codex-oldest
                       ENVIRONMENT "PELLIO_CODEX_BIN_DIR=${PELLIO_CODEX_OLDEST_BIN_DIR}")
endfunction()

# Where tests find the project's Codex CLI and the shared test tools (the
# scripted model) that sit beside the checkout.
# scripts/setup.sh installs the newest supported Codex into .tools/codex and
# the oldest one (its version named there once) beside it.
set(PELLIO_CODEX_BIN_DIR "${PROJECT_SOURCE_DIR}/.tools/codex/node_modules/.bin")
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/setup.sh" pellio_codex_oldest_line
     REGEX "^codex_oldest=")
string(REGEX REPLACE "^codex_oldest=" "" PELLIO_CODEX_OLDEST "${pellio_codex_oldest_line}")
set(PELLIO_CODEX_OLDEST_BIN_DIR
    "${PROJECT_SOURCE_DIR}/.tools/codex-${PELLIO_CODEX_OLDEST}/node_modules/.bin")
get_filename_component(PELLIO_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" ABSOLUTE)

# pellio_program(TARGET)
# Settings for a program we ship. Its resident size is mostly the code it
# maps: the C++ runtime is linked in (only the parts used, with unused code
# dropped) instead of mapping the whole shared runtime, while OpenSSL and the
# C library stay shared so that the system's security updates reach them.
function(pellio_program target)
  pellio_use_pch(${target} core)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/windows-program.rc)
  endif()
  if(NOT PELLIO_SANITIZE AND NOT PELLIO_TSAN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        LINKER:--gc-sections LINKER:--as-needed)
  endif()
endfunction()
