# SPDX-License-Identifier: MIT
# Configuring again with another CMAKE_INSTALL_PREFIX moves everything the
# configure derives from it: the unit's directory stays relative in the
# cache, and the build tree's unit names the new prefix's program and
# scenario.
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P reconfigure_check.cmake
cmake_minimum_required(VERSION 3.25)
set(tree "${WORK_DIR}/tree")
file(REMOVE_RECURSE "${tree}")
set(options -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF -DVELK_MAN_PAGES=OFF)

foreach(prefix /opt/first /opt/second)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" ${options}
                          "-DCMAKE_INSTALL_PREFIX=${prefix}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configure with prefix ${prefix} failed:\n${out}")
  endif()
endforeach()

file(STRINGS "${tree}/CMakeCache.txt" unit_dir REGEX "^VELK_SYSTEMD_SYSTEM_UNIT_DIR:")
if(NOT unit_dir MATCHES "=lib/systemd/system$")
  message(FATAL_ERROR "the cache keeps ${unit_dir}")
endif()
file(STRINGS "${tree}/sim/system/casing-sim.service" exec REGEX "^ExecStart=")
set(want "ExecStart=/opt/second/bin/casing-sim .*--scenario=/etc/opt/second/velk-casing/casing-sim.ini")
if(NOT exec MATCHES "^${want}$")
  message(FATAL_ERROR "after configuring for /opt/second the unit says ${exec}")
endif()
message(STATUS "${unit_dir}; ${exec}")
