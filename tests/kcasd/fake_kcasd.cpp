// SPDX-License-Identifier: MIT
// kcasd over the FIFO devices of fake_devices.h, for the tests: the same
// service, configuration, sources and bus object as the installed one.
#include "fake_devices.h"
#include "run.h"

int main(int argc, char **argv) {
  return kcasd::run(argc, argv, kfake::fake_backends());
}
