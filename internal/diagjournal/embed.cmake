# Turns a text file into a C++ byte array (run with cmake -P): the same bytes on every
# build, whatever the host's line endings or code page.
#   -DIN=<text file> -DOUT=<.cpp> -DSYMBOL=<name>
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
if(hexlen EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
  "namespace numir::diagjournal {\n"
  "extern const unsigned char ${SYMBOL}[];\nextern const size_t ${SYMBOL}_size;\n"
  "const unsigned char ${SYMBOL}[] = {${bytes}0x00};\n"
  "const size_t ${SYMBOL}_size = ${size};\n}\n")
