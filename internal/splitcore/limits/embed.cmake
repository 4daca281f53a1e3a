# cmake -DIN=list.txt -DOUT=list.cpp -DSYMBOL=name -DHEADLINE=text -P embed.cmake
#
# Checks one address list and writes it as a C++ byte array. A list that is empty, has
# the wrong first line, holds no prefix, holds a line that is not a prefix, or whose
# "# N blocks" / "# N anchor(s)" comment disagrees with its lines fails the build: a
# broken list must never ship.
cmake_policy(SET CMP0007 NEW)
foreach(var IN ITEMS IN OUT SYMBOL HEADLINE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: ${var} is not set")
  endif()
endforeach()

file(SIZE "${IN}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "${IN}: empty list")
endif()

file(STRINGS "${IN}" lines ENCODING UTF-8)
list(GET lines 0 first)
if(NOT first STREQUAL HEADLINE)
  message(FATAL_ERROR "${IN}: first line is\n  ${first}\nnot\n  ${HEADLINE}")
endif()

set(count 0)
set(claimed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^# ([0-9]+) (blocks|anchor\\(s\\))")
    if(claimed STREQUAL "")
      set(claimed "${CMAKE_MATCH_1}")
    endif()
  endif()
  string(REGEX REPLACE "#.*$" "" data "${line}")
  string(STRIP "${data}" data)
  if(data STREQUAL "")
    continue()
  endif()
  if(NOT data MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+|[0-9a-f:]+)/[0-9]+$")
    message(FATAL_ERROR "${IN}: not a prefix line: ${line}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${IN}: holds no prefix")
endif()
if(NOT claimed STREQUAL "" AND NOT claimed EQUAL count)
  message(FATAL_ERROR "${IN}: says ${claimed} but holds ${count} prefixes")
endif()

file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${SYMBOL}'s list by embed.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace numir::splitcore::embedded {\n"
  "extern const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\n"
  "extern const size_t ${SYMBOL}_size = ${size};\n"
  "}  // namespace numir::splitcore::embedded\n")
file(RENAME "${OUT}.tmp" "${OUT}")
