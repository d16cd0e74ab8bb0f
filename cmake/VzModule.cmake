# Warnings for our own code, set in one place.
add_library(vz_warnings INTERFACE)
target_compile_options(vz_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  -Werror=return-type -Werror=switch -Werror=suggest-override -Werror=sign-compare
  # Source locations in logs and error reports are relative to the source tree.
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# vz_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included as "module/header.hpp" from src/.
function(vz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${A_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} vz_warnings)
endfunction()

# vz_test(NAME SOURCES ... [DEPS ...]): a GoogleTest binary registered with ctest.
function(vz_test name)
  if(NOT VZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vz_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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
