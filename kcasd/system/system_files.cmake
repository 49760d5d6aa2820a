# SPDX-License-Identifier: MIT
# kcasd's system files for the prefix installed to, as casing-sim's are
# (sim/system/system_files.cmake, whose velk_full_install_dir this uses):
# the unit names the installed program and key file, and the udev rule and
# sysusers file go beside the unit directory's lib/.
#
# Set before: KCASD_SOURCE_DIR, KCASD_BINARY_DIR, KCASD_SBINDIR,
# KCASD_SYSCONFDIR, KCASD_UNIT_DIR (relative to the prefix or absolute).
function(kcasd_install_system_files)
  velk_full_install_dir(unit_dir "${KCASD_UNIT_DIR}" UNITDIR)
  velk_full_install_dir(sbindir "${KCASD_SBINDIR}" SBINDIR)
  velk_full_install_dir(sysconfdir "${KCASD_SYSCONFDIR}" SYSCONFDIR)
  set(KCASD_FULL_PROGRAM "${sbindir}/kcasd")
  set(KCASD_CONFIG_FILE "${sysconfdir}/velk-casing/kcasd.conf")
  set(unit "${KCASD_BINARY_DIR}/install/kcasd.service")
  configure_file("${KCASD_SOURCE_DIR}/kcasd.service.in" "${unit}" @ONLY)
  get_filename_component(lib_dir "${unit_dir}/../.." ABSOLUTE)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${unit}")
  file(INSTALL DESTINATION "${sysconfdir}/velk-casing" TYPE FILE
       FILES "${KCASD_SOURCE_DIR}/kcasd.conf")
  file(INSTALL DESTINATION "${lib_dir}/sysusers.d" TYPE FILE RENAME kcasd.conf
       FILES "${KCASD_SOURCE_DIR}/kcasd.sysusers")
  file(INSTALL DESTINATION "${lib_dir}/udev/rules.d" TYPE FILE
       FILES "${KCASD_SOURCE_DIR}/60-kcasd-gpio.rules")
endfunction()
