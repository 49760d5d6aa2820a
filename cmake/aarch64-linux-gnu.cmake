# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (Debian arm64), run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELK_CROSS_TRIPLET aarch64-linux-gnu)
set(VELK_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
