# SPDX-License-Identifier: MIT
# Where casing-sim's system files go under a prefix, and its unit made from
# casing-sim.service.in. Included at configure time (the build tree's unit,
# for the system-bus suite) and at install time, where CMAKE_INSTALL_PREFIX is
# the prefix installed to: `cmake --install --prefix P` sets it only then.
#
# Directories are relative to the prefix or absolute, as GNUInstallDirs'
# CMAKE_INSTALL_<dir>: VELK_SIM_BINDIR, VELK_SIM_SYSCONFDIR, VELK_SIM_UNIT_DIR.

# The absolute form of dir under CMAKE_INSTALL_PREFIX, by GNUInstallDirs' rule
# for CMAKE_INSTALL_FULL_<dir>: the system configuration (kind SYSCONFDIR) of
# a /usr install is /etc, of an /opt/NAME install /etc/opt/NAME.
function(velk_full_install_dir out dir kind)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(kind STREQUAL "SYSCONFDIR" AND prefix MATCHES "^/(usr)?$")
    set(full "/${dir}")
  elseif(kind STREQUAL "SYSCONFDIR" AND prefix MATCHES "^/opt/" AND NOT prefix MATCHES "^/opt/homebrew(/|$)")
    set(full "/${dir}${prefix}")
  elseif(prefix STREQUAL "/")
    set(full "/${dir}")
  else()
    set(full "${prefix}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# Sets VELK_SIM_FULL_UNIT_DIR, VELK_SIM_FULL_PROGRAM and
# VELK_SIM_FULL_SCENARIO for the prefix, and writes the unit to unit_file.
function(velk_sim_unit unit_file)
  velk_full_install_dir(unit_dir "${VELK_SIM_UNIT_DIR}" UNITDIR)
  velk_full_install_dir(bindir "${VELK_SIM_BINDIR}" BINDIR)
  velk_full_install_dir(sysconfdir "${VELK_SIM_SYSCONFDIR}" SYSCONFDIR)
  # The names the template uses.
  set(CMAKE_INSTALL_FULL_BINDIR "${bindir}")
  set(VELK_SIM_SCENARIO_FILE "${sysconfdir}/velk-casing/casing-sim.ini")
  configure_file("${VELK_SIM_SOURCE_DIR}/casing-sim.service.in" "${unit_file}" @ONLY)
  set(VELK_SIM_FULL_UNIT_DIR "${unit_dir}" PARENT_SCOPE)
  set(VELK_SIM_FULL_PROGRAM "${bindir}/casing-sim" PARENT_SCOPE)
  set(VELK_SIM_FULL_SCENARIO "${VELK_SIM_SCENARIO_FILE}" PARENT_SCOPE)
endfunction()

# At install time: the unit, made for the prefix installed to, and the
# scenario it serves. file(INSTALL) puts DESTDIR in front and records each
# file in the install manifest, as install(FILES) does.
function(velk_sim_install_system_files)
  velk_sim_unit("${VELK_SIM_BINARY_DIR}/install/casing-sim.service")
  get_filename_component(scenario_dir "${VELK_SIM_FULL_SCENARIO}" DIRECTORY)
  file(INSTALL DESTINATION "${VELK_SIM_FULL_UNIT_DIR}" TYPE FILE
       FILES "${VELK_SIM_BINARY_DIR}/install/casing-sim.service")
  file(INSTALL DESTINATION "${scenario_dir}" TYPE FILE
       FILES "${VELK_SIM_SOURCE_DIR}/casing-sim.ini")
endfunction()
