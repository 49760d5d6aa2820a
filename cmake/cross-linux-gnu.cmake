# SPDX-License-Identifier: MIT
# Shared part of the cross toolchain files: Debian's cross compilers, the
# target's multiarch libraries and pkg-config, and qemu-user to run what is
# built (tests, and the programs they start) without binfmt_misc.
# Expects VELK_CROSS_TRIPLET and VELK_CROSS_QEMU set by the including file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELK_CROSS_TRIPLET}-g++)
# Debian's multiarch layout: the target's libraries and config packages are
# under /usr/lib/<triplet>, found through the library architecture.
set(CMAKE_LIBRARY_ARCHITECTURE ${VELK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The target's pkg-config: it reads /usr/lib/<triplet>/pkgconfig only.
set(PKG_CONFIG_EXECUTABLE ${VELK_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")
# No -L /usr/<triplet>: that root's loader comes from the cross toolchain's
# libc (libc6-<arch>-cross), a different build from the libc6:<arch> beside
# the target's GLib; mixed, forked children hang or crash. libc6:<arch> puts
# its loader at the path the programs name (/lib/ld-linux-*.so.*), and qemu
# finds it there.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_CROSS_QEMU})
