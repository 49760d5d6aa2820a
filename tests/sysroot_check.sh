#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The plugin built as an integrator's build system builds it (Buildroot,
# Yocto): a toolchain file with CMAKE_SYSROOT, a wrapper named plain
# `pkg-config` that sets PKG_CONFIG_SYSROOT_DIR and PKG_CONFIG_LIBDIR, and a
# sysroot whose GLib has no multiarch folders (usr/lib/pkgconfig,
# usr/lib/glib-2.0/include). Then a staged install (DESTDIR) and its .pc.
# The sysroot is the build machine's own: its libc by links, its GLib laid
# out again. A glibconfig.h of another ABI must still be refused.
#   tests/sysroot_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(readlink -f "$work")
fail() { echo "FAIL: $*" >&2; exit 1; }
multiarch=$(gcc -print-multiarch)
lib=/usr/lib/$multiarch
sysroot=$work/sysroot

# libc and its headers, from the build machine, at the paths their linker
# scripts name inside the sysroot.
mkdir -p "$sysroot/usr/lib/glib-2.0/include" "$sysroot/usr/lib/pkgconfig" "$sysroot/usr/share"
ln -s /usr/include "$sysroot/usr/include"
for f in crt1.o crti.o crtn.o Scrt1.o libc.so.6 libc_nonshared.a libm.so.6 libmvec.so.1 \
  libpthread.a libdl.a; do
  [ ! -e "$lib/$f" ] || ln -s "$lib/$f" "$sysroot/usr/lib/$f"
done
loader=$(basename "$(find "$lib" -maxdepth 1 -name 'ld-linux*.so.*' | head -n1)")
ln -s "$(readlink -f "$lib/$loader")" "$sysroot/usr/lib/$loader"
echo "GROUP ( /usr/lib/libc.so.6 /usr/lib/libc_nonshared.a AS_NEEDED ( /usr/lib/$loader ) )" \
  >"$sysroot/usr/lib/libc.so"
echo "GROUP ( /usr/lib/libm.so.6 AS_NEEDED ( /usr/lib/libmvec.so.1 ) )" >"$sysroot/usr/lib/libm.so"
# GLib as a Yocto or Buildroot sysroot has it: no triplet in its paths.
for l in glib gobject gio gmodule; do
  ln -s "$(readlink -f "$lib/lib$l-2.0.so")" "$sysroot/usr/lib/lib$l-2.0.so"
done
cp "$lib/glib-2.0/include/glibconfig.h" "$sysroot/usr/lib/glib-2.0/include/"
# (A fresh Debian 13 has no /usr/share/pkgconfig/*.pc at all.)
for pc in "$lib"/pkgconfig/*.pc /usr/share/pkgconfig/*.pc; do
  [ -e "$pc" ] || continue
  sed "s#/lib/$multiarch#/lib#g" "$pc" >"$sysroot/usr/lib/pkgconfig/$(basename "$pc")"
done

# Buildroot's host/bin/pkg-config: a wrapper by that very name.
mkdir -p "$work/host/bin"
cat >"$work/host/bin/pkg-config" <<WRAPPER
#!/bin/sh
PKG_CONFIG_LIBDIR=\${PKG_CONFIG_LIBDIR:-$sysroot/usr/lib/pkgconfig} \\
PKG_CONFIG_SYSROOT_DIR=\${PKG_CONFIG_SYSROOT_DIR:-$sysroot} \\
exec $(command -v pkgconf || command -v pkg-config) "\$@"
WRAPPER
chmod +x "$work/host/bin/pkg-config"
cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $(uname -m))
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_C_COMPILER $(command -v gcc))
set(CMAKE_CXX_COMPILER $(command -v g++))
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PKG_CONFIG_EXECUTABLE $work/host/bin/pkg-config)
TOOLCHAIN

configure() {  # configure BUILD_DIR [CMAKE ARGS...]
  local build=$1
  shift
  env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR \
    cmake -S "$src" -B "$build" --toolchain "$work/toolchain.cmake" -DVELK_PLUGIN_ONLY=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >"$build.log" 2>&1
}

configure "$work/build" || { tail -n 20 "$work/build.log"; fail "the sysroot toolchain was refused"; }
grep -q "glibconfig.h is the target's ($sysroot/usr/lib/glib-2.0/include/glibconfig.h)" "$work/build.log" ||
  fail "the cross check did not judge the sysroot's glibconfig.h: $(grep -i glib "$work/build.log")"
cmake --build "$work/build" -j4 >>"$work/build.log" 2>&1 || { tail -n 20 "$work/build.log"; fail "build"; }
DESTDIR=$work/stage cmake --install "$work/build" >>"$work/build.log"
plugin=$work/stage/usr/lib/libvelk-casing.so
[ -f "$plugin" ] || fail "no plugin at $plugin: $(cd "$work/stage" && find . -type f)"
symbols=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$symbols" = "g__proxy_casd_lock g__proxy_io2d_lock plugin_api " ] || fail "exported: $symbols"
echo "sysroot toolchain: built and staged $plugin, exporting $symbols"

# The staged .pc through the same kind of wrapper: pkgconf puts the sysroot
# before the plugin's path too; the device's path needs the fdo rules.
pc() { PKG_CONFIG_LIBDIR=$work/stage/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$work/stage "$@"; }
staged=$(pc pkg-config --variable=plugin velk-casing)
on_device=$(pc env PKG_CONFIG_FDO_SYSROOT_RULES=1 pkg-config --variable=plugin velk-casing)
[ "$staged" = "$plugin" ] || fail "--variable=plugin in the sysroot: $staged, not $plugin"
[ "$on_device" = /usr/lib/libvelk-casing.so ] || fail "with the fdo sysroot rules: $on_device"
echo "velk-casing.pc: plugin=$staged in the sysroot, $on_device with PKG_CONFIG_FDO_SYSROOT_RULES=1"

# Another ABI's GLib (the x86-64 header on AArch64 differs in va_list
# alone): refused, unless the check is turned off.
header=$sysroot/usr/lib/glib-2.0/include/glibconfig.h
if grep -q '^#define G_VA_COPY_AS_ARRAY' "$header"; then
  sed -i '/G_VA_COPY_AS_ARRAY/d' "$header"
else
  echo '#define G_VA_COPY_AS_ARRAY 1' >>"$header"
fi
if configure "$work/wrong"; then fail "a glibconfig.h of another ABI was taken"; fi
grep -q "not the target's" "$work/wrong.log" || { tail -n 20 "$work/wrong.log"; fail "refused, but not saying why"; }
echo "another ABI's glibconfig.h: refused ($(grep -o 'static assertion failed: [^"]*' "$work/wrong.log" | head -n1))"
configure "$work/unchecked" -DVELK_CROSS_CHECKS=OFF ||
  { tail -n 20 "$work/unchecked.log"; fail "-DVELK_CROSS_CHECKS=OFF still refused"; }
echo "with -DVELK_CROSS_CHECKS=OFF: configured"
