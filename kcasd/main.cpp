// SPDX-License-Identifier: MIT
// kcasd: casd from the kernel's own sensors.
#include "run.h"

int main(int argc, char **argv) {
  return kcasd::run(argc, argv, kcasd::kernel_backends());
}
