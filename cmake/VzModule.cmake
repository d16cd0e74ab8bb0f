# Warnings for our own code, set in one place.
add_library(vz_warnings INTERFACE)
target_compile_options(vz_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  -Werror=return-type -Werror=switch -Werror=suggest-override -Werror=sign-compare
  # Source locations in logs and error reports are relative to the source tree.
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Headers that most files include are parsed once per build into a shared
# precompiled header: one for the libraries, one with GoogleTest for the tests.
# It brings Asio's headers into every file, so everything links vz_asio.
set(vz_common_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <system_error>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
file(WRITE ${CMAKE_BINARY_DIR}/vz_pch_host.cpp "")
function(vz_library_pch name)
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/vz_pch_host.cpp)
  target_link_libraries(${name} PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json vz_warnings)
  target_precompile_headers(${name} PRIVATE ${vz_common_headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Precompiled headers without time stamps: the same headers give the same
    # file, so ccache can serve a precompiled header and what uses it.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()
vz_library_pch(vz_pch)
# Only the libraries that the fuzz targets exercise carry libFuzzer's coverage
# instrumentation (FUZZED below): it makes a file's compilation about a third
# slower, and everything else gains nothing from it. A precompiled header must
# be built with the same sanitizers as its users, so they have their own.
if(VZ_FUZZ)
  vz_library_pch(vz_pch_fuzzed)
  target_compile_options(vz_pch_fuzzed PRIVATE -fsanitize=fuzzer-no-link)
endif()
if(VZ_TESTS)
  add_library(vz_pch_test OBJECT ${CMAKE_BINARY_DIR}/vz_pch_host.cpp)
  target_link_libraries(vz_pch_test PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json
    GTest::gtest GTest::gmock vz_warnings)
  target_precompile_headers(vz_pch_test PRIVATE ${vz_common_headers} <gtest/gtest.h> <gmock/gmock.h>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(vz_pch_test PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endif()

# vz_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [FUZZED])
# A static library whose headers are included as "module/header.hpp" from src/.
# FUZZED: a fuzz target exercises it, so it carries coverage instrumentation.
function(vz_library name)
  cmake_parse_arguments(A "FUZZED" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${A_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} vz_warnings)
  if(A_FUZZED AND VZ_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_precompile_headers(${name} REUSE_FROM vz_pch_fuzzed)
  else()
    target_precompile_headers(${name} REUSE_FROM vz_pch)
  endif()
  if(NOT name STREQUAL "vz_asio")
    target_link_libraries(${name} PRIVATE vz_asio)
  endif()
endfunction()

# vz_test(NAME SOURCES ... [DEPS ...]): a GoogleTest binary registered with ctest.
function(vz_test name)
  if(NOT VZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vz_warnings)
  target_precompile_headers(${name} REUSE_FROM vz_pch_test)
  target_link_libraries(${name} PRIVATE vz_asio)
  # Listing a checked binary's tests on a busy machine can take longer than
  # CMake's 5 s default, which would fail the whole run.
  # Labelled with the binary's name, so that a build of some of the binaries
  # (the thread-checked one) runs just theirs: `ctest -L`.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name})
endfunction()

# vz_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary (only with VZ_BENCH).
function(vz_bench name)
  if(NOT VZ_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark vz_warnings)
endfunction()
