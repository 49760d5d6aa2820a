// SPDX-License-Identifier: MIT
// Data for the simulated services, in the shapes the tests use most.
#pragma once

#include <glib.h>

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

}  // namespace vtest
