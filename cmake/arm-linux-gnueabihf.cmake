# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM, hard float (Debian armhf), run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELK_CROSS_TRIPLET arm-linux-gnueabihf)
set(VELK_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
