# Fails when a source outside src/main includes one of its headers: the entry,
# the command-line parser and the dispatch sit on top, and nothing below them
# points up. Run by ctest as
#   cmake -DSOURCE_DIR=<source tree> -P check_layering.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp
  ${SOURCE_DIR}/orlimar-*/*.hpp ${SOURCE_DIR}/orlimar-*/*.cpp
  ${SOURCE_DIR}/fuzz/*.hpp ${SOURCE_DIR}/fuzz/*.cpp
  ${SOURCE_DIR}/bench/*.hpp ${SOURCE_DIR}/bench/*.cpp)
set(offenders "")
foreach(file IN LISTS sources)
  if(file MATCHES "^src/main/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]main/")
  foreach(line IN LISTS lines)
    list(APPEND offenders "${file}: ${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listing)
  message(FATAL_ERROR "Only src/main includes the headers of src/main:\n  ${listing}")
endif()
