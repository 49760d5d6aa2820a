// SPDX-License-Identifier: MIT
// The build's programs that a test starts, the shipped scenarios, and the
// one deadline of every wait on them.
#pragma once

#include <chrono>
#include <string>

namespace vtest {

// Generous: sanitizer builds and emulated ones start slowly. Nothing waits
// this long unless something is broken.
inline constexpr std::chrono::seconds deadline{30};

// The build's programs and plugin: constants, so that the tables of cases,
// made before main, may use them.
extern const char *const probe_path;   // casing-probe
extern const char *const sim_path;     // casing-sim
extern const char *const plugin_path;  // the plugin

// The folder of the shipped scenarios (sim/scenarios), and one of them by
// its file name.
extern const char *const scenarios_dir;
std::string scenario(const char *name);

}  // namespace vtest
