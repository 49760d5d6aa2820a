# SPDX-License-Identifier: MIT
# Manual pages of the tools, made by help2man from each program's own --help
# and --version, so that the page and the program cannot disagree.
#
#   velk_man_page(TARGET "one-line description" [SECTION N] [INCLUDE FILE.h2m]
#                 [REPLACE FROM TO]...)
#
# INCLUDE adds help2man's sections of that file (a daemon's key file, say).
#
# REPLACE turns text of the build tree that --help prints (the probe's
# default plugin, found beside it) into what the installed program prints;
# @VELK_PREFIX@ in it becomes the prefix installed to, known only at install
# time (`cmake --install --prefix`).
find_program(VELK_HELP2MAN help2man)
if(VELK_HELP2MAN AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR))
  set(VELK_HELP2MAN_USABLE ON)
else()
  set(VELK_HELP2MAN_USABLE OFF)
endif()
option(VELK_MAN_PAGES "Make and install the tools' manual pages (needs help2man)"
       ${VELK_HELP2MAN_USABLE})
if(VELK_MAN_PAGES AND NOT VELK_HELP2MAN)
  message(FATAL_ERROR "VELK_MAN_PAGES needs help2man (Debian: help2man), or -DVELK_MAN_PAGES=OFF")
endif()

set(VELK_MAN_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/man_page_run.cmake)
set(VELK_MAN_PAGE_INSTALL_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/man_page_install.cmake)

function(velk_man_page target description)
  if(NOT VELK_MAN_PAGES)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SECTION;INCLUDE" "REPLACE")
  if(NOT arg_SECTION)
    set(arg_SECTION 1)
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.${arg_SECTION})
  string(REPLACE ";" "\\;" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  string(REPLACE ";" "\\;" replace "${arg_REPLACE}")
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${VELK_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
            -DEMULATOR=${emulator} -DNAME=${description} -DOUTPUT=${page}
            -DREPLACE=${replace} -DSECTION=${arg_SECTION} -DINCLUDE=${arg_INCLUDE}
            -P ${VELK_MAN_PAGE_SCRIPT}
    DEPENDS ${target} ${VELK_MAN_PAGE_SCRIPT} ${arg_INCLUDE}
    COMMENT "Manual page ${target}.${arg_SECTION}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  set(installed ${CMAKE_CURRENT_BINARY_DIR}/install/${target}.${arg_SECTION})
  install(CODE "set(VELK_MAN_PAGE \"${page}\")
set(VELK_MAN_INSTALLED \"${installed}\")
include(\"${VELK_MAN_PAGE_INSTALL_SCRIPT}\")")
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${arg_SECTION})
endfunction()
