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

# A library's or test's files are compiled a few at a time as one translation
# unit: the templates they share (Asio's and Beast's operations, coroutine
# frames, GoogleTest's matchers) are then instantiated and compiled once per
# batch instead of once per file, which is most of a sanitized build's time.
# Names at file scope must therefore differ between the files of one target.
# The one name that most files define for themselves, their log target
# `kLog`, is made the file's own by the batch (unless a header of the module
# declares the `kLog` that all its files share: MODULE_LOG_TARGET).
option(VZ_UNITY "Compile each library's and test's files in batches" ON)
set(VZ_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")
function(vz_unity name)
  cmake_parse_arguments(A "MODULE_LOG_TARGET" "" "" ${ARGN})
  if(NOT VZ_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VZ_UNITY_BATCH})
  if(NOT A_MODULE_LOG_TARGET)
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD_UNIQUE_ID VZ_UNITY_FILE
      UNITY_BUILD_CODE_BEFORE_INCLUDE
        "#define VZ_UNITY_CAT_(a, b) a##b\n#define VZ_UNITY_CAT(a, b) VZ_UNITY_CAT_(a, b)\n#define kLog VZ_UNITY_CAT(kLog_, VZ_UNITY_FILE)"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLog\n#undef VZ_UNITY_CAT\n#undef VZ_UNITY_CAT_")
  endif()
endfunction()

# vz_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [FUZZED] [MODULE_LOG_TARGET])
# A static library whose headers are included as "module/header.hpp" from src/.
# FUZZED: a fuzz target exercises it, so it carries coverage instrumentation.
# MODULE_LOG_TARGET: its files share the `kLog` that a header declares.
function(vz_library name)
  cmake_parse_arguments(A "FUZZED;MODULE_LOG_TARGET" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(A_MODULE_LOG_TARGET)
    vz_unity(${name} MODULE_LOG_TARGET)
  else()
    vz_unity(${name})
  endif()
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

# The test programs of the modules where threads meet (THREAD_CHECKED below)
# are also built and run under ThreadSanitizer, in a build of their own: this
# target builds exactly those, and their tests carry the label
# `thread-checked`, so that CI runs exactly those (`ctest -L`).
if(VZ_TESTS)
  add_custom_target(vz_thread_checked_tests)
endif()

# vz_test(NAME [THREAD_CHECKED] SOURCES ... [DEPS ...]): a GoogleTest binary
# registered with ctest. THREAD_CHECKED: its module's threads meet (a thread
# of its own, a thread pool, work handed between threads), so it is one of
# the programs CI runs under ThreadSanitizer.
function(vz_test name)
  if(NOT VZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "THREAD_CHECKED" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vz_unity(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vz_warnings)
  target_precompile_headers(${name} REUSE_FROM vz_pch_test)
  target_link_libraries(${name} PRIVATE vz_asio)
  # Listing a checked binary's tests on a busy machine can take longer than
  # CMake's 5 s default, which would fail the whole run.
  # Labelled with the binary's name, so that one program's tests run alone
  # (`ctest -L`), and the thread-checked ones with `thread-checked` as well.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name})
  if(A_THREAD_CHECKED)
    add_dependencies(vz_thread_checked_tests ${name})
    # The tests are listed when ctest runs (PRE_TEST), into `${name}_TESTS`;
    # a file ctest includes after that listing gives them the second label
    # (a list cannot pass through the discovery's own PROPERTIES).
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${name};thread-checked\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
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
