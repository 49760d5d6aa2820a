// SPDX-License-Identifier: MIT
#include "programs.h"

namespace vtest {

// Fixes the paths from compile-time macros; scenario joins folder and name without checking that
// the file exists.
const char *const probe_path = VELK_TEST_PROBE;
const char *const sim_path = VELK_TEST_SIM;
const char *const plugin_path = VELK_TEST_PLUGIN;
const char *const scenarios_dir = VELK_TEST_SCENARIOS;

std::string scenario(const char *name) {
  return std::string(scenarios_dir) + "/" + name;
}

}  // namespace vtest
