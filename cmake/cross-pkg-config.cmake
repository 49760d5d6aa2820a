# SPDX-License-Identifier: MIT
# A cross build must read the target's .pc files. The build machine's
# pkg-config hands out its own glibconfig.h, which compiles and then fails at
# link time, or worse, not at all: stop at configure time instead. What is
# judged is what the toolchain hands out, not what its programs are named, so
# that an integrator's wrapper (Buildroot's `pkg-config`, Yocto's sysroot)
# passes; -DVELK_CROSS_CHECKS=OFF skips the check.
option(VELK_CROSS_CHECKS "Stop a cross configure whose GLib is not the target's" ON)

# A sysroot toolchain file (CMAKE_SYSROOT): pkg-config reads the sysroot's
# .pc files and puts the sysroot before their paths, unless the environment
# says otherwise (Yocto and Buildroot set both themselves).
macro(velk_pkg_config_sysroot)
  if(CMAKE_SYSROOT)
    if(NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
      set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
    endif()
    if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
      set(velk_pc_libdir "${CMAKE_SYSROOT}/usr/lib/pkgconfig" "${CMAKE_SYSROOT}/usr/share/pkgconfig")
      if(CMAKE_LIBRARY_ARCHITECTURE)
        list(PREPEND velk_pc_libdir "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
      endif()
      string(REPLACE ";" ":" velk_pc_libdir "${velk_pc_libdir}")
      set(ENV{PKG_CONFIG_LIBDIR} "${velk_pc_libdir}")
    endif()
  endif()
endmacro()

# The GLib configuration that pkg-config handed out (glibconfig.h) must be
# the target compiler's: the same sizes, byte order and va_list. The build
# machine's x86-64 header differs from AArch64's in va_list alone, and from
# ARM's in its sizes too.
macro(velk_check_target_glibconfig)
  if(CMAKE_CROSSCOMPILING AND VELK_CROSS_CHECKS)
    set(velk_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/velk-glibconfig)
    file(WRITE ${velk_probe_dir}/glibconfig-check.cpp [=[
#include <glib.h>
#include <cstdarg>
#include <cstddef>
#include <type_traits>
static_assert(GLIB_SIZEOF_VOID_P == sizeof(void *), "GLIB_SIZEOF_VOID_P");
static_assert(GLIB_SIZEOF_LONG == sizeof(long), "GLIB_SIZEOF_LONG");
static_assert(GLIB_SIZEOF_SIZE_T == sizeof(size_t), "GLIB_SIZEOF_SIZE_T");
static_assert((G_BYTE_ORDER == G_LITTLE_ENDIAN) == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__), "G_BYTE_ORDER");
#ifdef G_VA_COPY_AS_ARRAY
static_assert(std::is_array<va_list>::value, "G_VA_COPY_AS_ARRAY, but va_list is no array");
#else
static_assert(!std::is_array<va_list>::value, "va_list is an array, but no G_VA_COPY_AS_ARRAY");
#endif
]=])
    find_file(velk_glibconfig glibconfig.h PATHS ${GLIB_INCLUDE_DIRS} NO_DEFAULT_PATH NO_CACHE
              NO_CMAKE_FIND_ROOT_PATH)
    set(velk_saved_target_type "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    try_compile(velk_glibconfig_ok ${velk_probe_dir}/build ${velk_probe_dir}/glibconfig-check.cpp
                CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${GLIB_INCLUDE_DIRS}"
                OUTPUT_VARIABLE velk_glibconfig_out)
    set(CMAKE_TRY_COMPILE_TARGET_TYPE "${velk_saved_target_type}")
    if(NOT velk_glibconfig_ok)
      string(REGEX MATCHALL "error: [^\n]*" velk_glibconfig_why "${velk_glibconfig_out}")
      list(REMOVE_DUPLICATES velk_glibconfig_why)
      message(FATAL_ERROR
        "Cross build: this pkg-config is not the target's; it hands out another machine's GLib. "
        "'${PKG_CONFIG_EXECUTABLE}' gave '${velk_glibconfig}', which the target's compiler "
        "refuses (${velk_glibconfig_why}). Give the target's pkg-config "
        "(-DPKG_CONFIG_EXECUTABLE=<triplet>-pkg-config, as the toolchain files in cmake/ do, or "
        "your build system's wrapper with its sysroot), or -DVELK_CROSS_CHECKS=OFF to skip this check.")
    endif()
    message(STATUS "Cross build: GLib's glibconfig.h is the target's (${velk_glibconfig})")
  endif()
endmacro()
