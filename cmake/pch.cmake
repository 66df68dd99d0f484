# Precompiled headers. Asio, Beast, Boost.JSON and GoogleTest take longer to
# parse than most of our files take to compile, and nearly every file parses
# them: each build parses them once per kind (one for product code, one for
# tests) and every target reuses that parse. The headers are parsed with the
# build's global options and the definitions that Boost.JSON brings, which
# every target shares. GCC ignores a precompiled header whose options
# differ, which would silently cost the time back: that is an error here.
#
# The headers only save parsing: every file still includes what it uses, and
# a build with PELLIO_PCH=OFF (as the fuzzing build with afl-g++) proves it.
option(PELLIO_PCH "Parse the common headers once per build (precompiled headers)" ON)

if(PELLIO_PCH)
  set(pellio_pch_stub ${PROJECT_BINARY_DIR}/pellio_pch_stub.cpp)
  file(WRITE ${pellio_pch_stub} "// Carries a precompiled header.\n")
  add_library(pellio_pch_core OBJECT ${pellio_pch_stub})
  target_link_libraries(pellio_pch_core PRIVATE pellio_json Boost::headers OpenSSL::SSL)
  target_precompile_headers(pellio_pch_core PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/core.h)
  add_library(pellio_pch_test OBJECT ${pellio_pch_stub})
  target_link_libraries(pellio_pch_test PRIVATE pellio_json Boost::headers OpenSSL::SSL GTest::gmock GTest::gtest)
  target_precompile_headers(pellio_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
  target_compile_options(pellio_pch_test PRIVATE ${PELLIO_TEST_COMPILE_OPTIONS})
endif()

# pellio_use_pch(TARGET core|test)
# TARGET's files start from the precompiled header of that kind.
function(pellio_use_pch target kind)
  if(PELLIO_PCH)
    target_precompile_headers(${target} REUSE_FROM pellio_pch_${kind})
    target_compile_options(${target} PRIVATE -Werror=invalid-pch)
  endif()
endfunction()
