# SPDX-License-Identifier: MIT
# Writes the README's C host to OUT: the ```c block after the marker line, as
# it stands, with a #line so that the compiler's messages point into README.md.
# cmake -DREADME=README.md -DOUT=readme_host.c -P extract_host.cmake
set(marker "<!-- readme-host:")
file(READ "${README}" text)
string(FIND "${text}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no '${marker}' line before the C host")
endif()
string(SUBSTRING "${text}" ${at} -1 rest)
string(FIND "${rest}" "\n```c\n" open)
if(open EQUAL -1)
  message(FATAL_ERROR "${README}: no ```c block after '${marker}'")
endif()
math(EXPR body_at "${at} + ${open} + 6")
string(SUBSTRING "${text}" ${body_at} -1 rest)
string(FIND "${rest}" "\n```\n" close)
if(close EQUAL -1)
  message(FATAL_ERROR "${README}: the ```c block after '${marker}' does not end")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${rest}" 0 ${close} body)

# The block's first line is the README's line after the fence.
string(SUBSTRING "${text}" 0 ${body_at} before)
string(REGEX REPLACE "[^\n]" "" newlines "${before}")
string(LENGTH "${newlines}" line)
math(EXPR line "${line} + 1")

file(WRITE "${OUT}.new" "#line ${line} \"${README}\"\n${body}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
