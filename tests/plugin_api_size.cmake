# SPDX-License-Identifier: MIT
# The exported table's size as the built object's own symbol table gives it:
# seven pointers, 56 bytes on LP64 and 28 on ILP32, whatever the compiler
# that built the test thinks.
#   cmake -DNM=<target nm> -DOBJECT=<plugin> -DEXPECTED=<bytes> -P plugin_api_size.cmake
execute_process(COMMAND ${NM} -D -S --defined-only ${OBJECT}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
if(NOT symbols MATCHES "[0-9a-f]+ ([0-9a-f]+) [A-Za-z] plugin_api\n")
  message(FATAL_ERROR "${OBJECT} exports no sized plugin_api:\n${symbols}")
endif()
math(EXPR size "0x${CMAKE_MATCH_1}")
if(NOT size EQUAL EXPECTED)
  message(FATAL_ERROR "plugin_api in ${OBJECT} is ${size} bytes, not ${EXPECTED}")
endif()
message(STATUS "plugin_api in ${OBJECT}: ${size} bytes")
