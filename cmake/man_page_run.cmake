# SPDX-License-Identifier: MIT
# Runs help2man on PROGRAM (through EMULATOR when cross-compiling) and writes
# OUTPUT, with each FROM;TO pair of REPLACE applied to the page.
set(program "${PROGRAM}")
if(EMULATOR)
  # help2man runs one executable: a wrapper puts the emulator in front.
  set(program "${OUTPUT}.run")
  string(REPLACE ";" " " emulator "${EMULATOR}")
  file(WRITE "${program}" "#!/bin/sh\nexec ${emulator} '${PROGRAM}' \"$@\"\n")
  file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
# The tools print UTF-8 punctuation; SOURCE_DATE_EPOCH keeps the page's date
# reproducible where a package build sets it.
set(ENV{LC_ALL} C.UTF-8)
set(extra)
if(SECTION)
  list(APPEND extra "--section=${SECTION}")
endif()
if(INCLUDE)
  list(APPEND extra "--include=${INCLUDE}")
endif()
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --locale=C.UTF-8 "--name=${NAME}" "--output=${OUTPUT}.tmp"
          ${extra} "${program}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
file(READ "${OUTPUT}.tmp" page)
list(LENGTH REPLACE n)
if(n GREATER 0)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET REPLACE ${i} from)
    list(GET REPLACE ${j} to)
    # help2man writes a '-' as '\-'.
    string(REPLACE "-" "\\-" from "${from}")
    string(REPLACE "-" "\\-" to "${to}")
    string(REPLACE "${from}" "${to}" page "${page}")
  endforeach()
endif()
file(WRITE "${OUTPUT}" "${page}")
file(REMOVE "${OUTPUT}.tmp")
