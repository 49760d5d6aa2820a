# SPDX-License-Identifier: MIT
# Writes a C host of the docs to OUT: the ```c block after the line that
# begins "<!-- BLOCK:", as it stands, with a #line so that the compiler's
# messages point into the document. The documents to look in follow the
# script; exactly one of them has the block, so that a host can move from one
# document to another without a change here.
# cmake -DBLOCK=readme-host -DOUT=host.c -P extract_host.cmake README.md docs/host-guide.md
set(marker "<!-- ${BLOCK}:")

# The documents: the arguments after the script's own path.
set(docs "")
set(after_script OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_script)
    list(APPEND docs "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR script_at "${i} + 1")
  elseif(DEFINED script_at AND i EQUAL script_at)
    set(after_script ON)
  endif()
endforeach()

set(found "")
foreach(doc ${docs})
  file(READ "${doc}" doc_text)
  string(FIND "${doc_text}" "${marker}" doc_at)
  if(NOT doc_at EQUAL -1)
    list(APPEND found "${doc}")
    set(source "${doc}")
    set(text "${doc_text}")
    set(at ${doc_at})
  endif()
endforeach()
list(LENGTH found n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "'${marker}' is in ${n} of ${docs} (${found}): it must be in one")
endif()

string(SUBSTRING "${text}" ${at} -1 rest)
string(FIND "${rest}" "\n```c\n" open)
if(open EQUAL -1)
  message(FATAL_ERROR "${source}: no ```c block after '${marker}'")
endif()
math(EXPR body_at "${at} + ${open} + 6")
string(SUBSTRING "${text}" ${body_at} -1 rest)
string(FIND "${rest}" "\n```\n" close)
if(close EQUAL -1)
  message(FATAL_ERROR "${source}: the ```c block after '${marker}' does not end")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${rest}" 0 ${close} body)

# The block's first line is the document's line after the fence.
string(SUBSTRING "${text}" 0 ${body_at} before)
string(REGEX REPLACE "[^\n]" "" newlines "${before}")
string(LENGTH "${newlines}" line)
math(EXPR line "${line} + 1")

file(WRITE "${OUT}.new" "#line ${line} \"${source}\"\n${body}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
