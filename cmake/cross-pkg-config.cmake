# SPDX-License-Identifier: MIT
# A cross build must read the target's .pc files. The build machine's
# pkg-config hands out its own glibconfig.h, which compiles and then fails at
# link time, or worse, not at all: stop at configure time instead.

# The target triplet, as the compiler names it (aarch64-linux-gnu, ...).
function(velk_target_triplet out)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${triplet}" PARENT_SCOPE)
endfunction()

macro(velk_check_target_pkg_config)
  if(CMAKE_CROSSCOMPILING)
    velk_target_triplet(velk_triplet)
    get_filename_component(velk_pkg_config_name "${PKG_CONFIG_EXECUTABLE}" NAME)
    if(NOT velk_pkg_config_name MATCHES "^${velk_triplet}-")
      message(FATAL_ERROR
        "Cross build for ${velk_triplet} with the pkg-config '${PKG_CONFIG_EXECUTABLE}': "
        "that is not the target's, and would hand out the build machine's GLib. "
        "Configure with -DPKG_CONFIG_EXECUTABLE=${velk_triplet}-pkg-config "
        "(the toolchain files in cmake/ do), from the target's pkgconf package.")
    endif()
  endif()
endmacro()

# Also catches a target pkg-config whose search path leads to another machine's files.
macro(velk_check_target_glibconfig)
  if(CMAKE_CROSSCOMPILING)
    find_file(velk_glibconfig glibconfig.h PATHS ${GLIB_INCLUDE_DIRS} NO_DEFAULT_PATH NO_CACHE)
    if(NOT velk_glibconfig MATCHES "/${velk_triplet}/")
      message(FATAL_ERROR
        "Cross build for ${velk_triplet}: GLib's glibconfig.h from pkg-config is "
        "'${velk_glibconfig}', not in the target's multiarch directory (.../${velk_triplet}/...). "
        "Install libglib2.0-dev for the target and use ${velk_triplet}-pkg-config.")
    endif()
  endif()
endmacro()
