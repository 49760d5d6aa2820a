// SPDX-License-Identifier: MIT
// Data for the simulated services, in the shapes the tests use most.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim_services.h"

namespace vtest {

sim::num_detectors num_detectors_value(int32_t value);
sim::num_detectors num_detectors_absent();
sim::num_detectors num_detectors_other(GVariant *value);  // sunk by the simulator
// A port with a single true casing label, and one with only other labels.
sim::port casing_port(const std::string &name, bool flag);
sim::port plain_port(const std::string &name, bool flag);

// GetAll calls casd has received since the simulator started, from its
// journal (which reset_counts leaves alone): the proxy's own load of the
// properties, and the plugin's reload of them.
std::size_t get_all_calls(const sim::services &s);

}  // namespace vtest
