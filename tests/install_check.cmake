# SPDX-License-Identifier: MIT
# The install as the README and docs/device.md give it: `cmake --install BUILD --prefix P`,
# also under DESTDIR. Every file lands under the prefix installed to (the
# system configuration of a /usr install in /etc, of /opt/NAME in
# /etc/opt/NAME), no file is missing or extra, the unit's ExecStart names the
# casing-sim that this install wrote and its scenario the installed one, and
# the .pc names the prefix.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSCENARIOS=sim/scenarios -DMAN_PAGES=ON|OFF
#       -DBINDIR= -DLIBDIR= -DINCLUDEDIR= -DDATADIR= -DMANDIR= -DPLUGIN_DIR= -DUNIT_DIR=
#       -DPLUGIN=libvelk-casing.so [-DEMULATOR=...] -P install_check.cmake
cmake_minimum_required(VERSION 3.25)

foreach(dir BINDIR LIBDIR INCLUDEDIR DATADIR MANDIR PLUGIN_DIR UNIT_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} is ${${dir}}: this test needs the directories relative to the prefix")
  endif()
endforeach()

# What an install to a prefix must put there, relative to it; the scenario
# the unit serves is listed by each case.
file(GLOB scenarios RELATIVE "${SCENARIOS}" "${SCENARIOS}/*.ini")
set(under_prefix
    "${BINDIR}/casing-probe" "${BINDIR}/casing-sim" "${PLUGIN_DIR}/${PLUGIN}"
    "${INCLUDEDIR}/velk-casing.h" "${LIBDIR}/pkgconfig/velk-casing.pc"
    "${DATADIR}/dbus-1/system.d/com.vorn.casing-sim.conf" "${UNIT_DIR}/casing-sim.service")
foreach(s ${scenarios})
  list(APPEND under_prefix "${DATADIR}/velk-casing/scenarios/${s}")
endforeach()
if(MAN_PAGES)
  list(APPEND under_prefix "${MANDIR}/man1/casing-probe.1" "${MANDIR}/man1/casing-sim.1")
endif()
# kcasd, where it is built (-DKCASD=ON -DSBINDIR= -DKCASD_EXAMPLES=): its
# udev rule and sysusers file beside the unit directory's lib/, its key file in etc.
set(in_etc "velk-casing/casing-sim.ini")
if(KCASD)
  get_filename_component(unit_lib "${UNIT_DIR}/../.." ABSOLUTE BASE_DIR /)
  string(REGEX REPLACE "^/" "" unit_lib "${unit_lib}")
  list(APPEND under_prefix "${SBINDIR}/kcasd" "${DATADIR}/dbus-1/system.d/com.vorn.kcasd.conf"
       "${UNIT_DIR}/kcasd.service" "${unit_lib}/sysusers.d/kcasd.conf"
       "${unit_lib}/udev/rules.d/60-kcasd-gpio.rules")
  file(GLOB examples RELATIVE "${KCASD_EXAMPLES}" "${KCASD_EXAMPLES}/*.conf")
  foreach(e ${examples})
    list(APPEND under_prefix "${DATADIR}/velk-casing/kcasd-examples/${e}")
  endforeach()
  if(MAN_PAGES)
    list(APPEND under_prefix "${MANDIR}/man8/kcasd.8")
  endif()
  list(APPEND in_etc "velk-casing/kcasd.conf")
endif()

# The value of key in a file of "key=value" lines.
function(value_of out file key)
  file(STRINGS "${file}" lines REGEX "^${key}=")
  list(LENGTH lines n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${file}: ${n} lines '${key}=', not one")
  endif()
  string(REGEX REPLACE "^${key}=" "" value "${lines}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One install: DESTDIR (empty: none), the prefix, the scenario's directory
# expected, and options for cmake --install.
function(check_install label destdir prefix etc)
  set(root "${WORK_DIR}/${label}")
  file(REMOVE_RECURSE "${root}")
  if(destdir)
    set(staging "${root}")
    set(ENV{DESTDIR} "${root}")
  else()
    set(staging "")
    unset(ENV{DESTDIR})
    string(REPLACE "@ROOT@" "${root}" prefix "${prefix}")
    string(REPLACE "@ROOT@" "${root}" etc "${etc}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${label}: cmake --install --prefix ${prefix} failed:\n${out}")
  endif()

  # Every file, as a path on the target system.
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  set(installed "")
  foreach(f ${found})
    if(staging)
      list(APPEND installed "/${f}")
    else()
      list(APPEND installed "${root}/${f}")
    endif()
  endforeach()
  list(TRANSFORM in_etc PREPEND "${etc}/" OUTPUT_VARIABLE expected)
  foreach(f ${under_prefix})
    list(APPEND expected "${prefix}/${f}")
  endforeach()
  list(SORT installed)
  list(SORT expected)
  if(NOT installed STREQUAL expected)
    list(JOIN installed "\n  " i)
    list(JOIN expected "\n  " e)
    message(FATAL_ERROR "${label}: installed\n  ${i}\nexpected\n  ${e}")
  endif()

  value_of(exec "${staging}${prefix}/${UNIT_DIR}/casing-sim.service" ExecStart)
  separate_arguments(exec UNIX_COMMAND "${exec}")
  list(GET exec 0 program)
  if(NOT program IN_LIST installed OR NOT program MATCHES "/casing-sim$")
    message(FATAL_ERROR "${label}: the unit runs ${program}, which this install did not write")
  endif()
  set(scenario "--scenario=${etc}/velk-casing/casing-sim.ini")
  if(NOT scenario IN_LIST exec)
    message(FATAL_ERROR "${label}: the unit's command (${exec}) lacks ${scenario}")
  endif()
  value_of(pc_prefix "${staging}${prefix}/${LIBDIR}/pkgconfig/velk-casing.pc" prefix)
  if(NOT pc_prefix STREQUAL prefix)
    message(FATAL_ERROR "${label}: the .pc says prefix=${pc_prefix}, not ${prefix}")
  endif()
  # The page names the plugin where this install put it.
  if(MAN_PAGES)
    file(READ "${staging}${prefix}/${MANDIR}/man1/casing-probe.1" page)
    string(REPLACE "\\-" "-" page "${page}")
    # help2man sets the path in italics: default: \fI\,PATH\/\fP
    string(REGEX MATCH "default: [^)]*" shown "${page}")
    string(REGEX REPLACE "\\\\f.|\\\\[,/]" "" shown "${shown}")
    if(NOT shown STREQUAL "default: ${prefix}/${PLUGIN_DIR}/${PLUGIN}")
      message(FATAL_ERROR "${label}: casing-probe.1 says ${shown}, not ${prefix}/${PLUGIN_DIR}/${PLUGIN}")
    endif()
  endif()
  list(LENGTH installed n)
  message(STATUS "${label}: ${n} files under ${prefix}, scenario in ${etc}, unit runs ${program}")
endfunction()

# As the docs have them: a prefix of one's own (README), and a device's staging
# tree (docs/device.md).
check_install(prefix_at_install "" "@ROOT@/p" "@ROOT@/p/etc")

# The installed probe looks for the plugin where the install put it and
# nowhere else: not where the build tree's probe finds it (../src beside
# bindir, on a device /usr/src), even with a plugin there and none installed.
set(p "${WORK_DIR}/prefix_at_install/p")
file(REMOVE "${p}/${PLUGIN_DIR}/${PLUGIN}")
file(MAKE_DIRECTORY "${p}/src")
file(COPY "${BUILD_DIR}/src/${PLUGIN}" DESTINATION "${p}/src")
execute_process(COMMAND ${EMULATOR} "${p}/${BINDIR}/casing-probe" --help
                OUTPUT_VARIABLE help ERROR_VARIABLE help RESULT_VARIABLE status)
string(FIND "${help}" "(default: ${p}/${PLUGIN_DIR}/${PLUGIN})" at)
if(NOT status EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "the installed casing-probe's default plugin is not the installed one:\n${help}")
endif()
message(STATUS "installed casing-probe: its default is ${p}/${PLUGIN_DIR}/${PLUGIN}, with a plugin in ${p}/src")
check_install(destdir_usr ON /usr /etc --strip)
check_install(destdir_opt ON /opt/velk-casing /etc/opt/velk-casing)
