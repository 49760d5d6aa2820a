// SPDX-License-Identifier: MIT
#include "service_data.h"

#include <algorithm>

#include "contract.h"

namespace vtest {

// Builds data for the simulated services and counts calls in their journal. The fields are filled
// by position, so their order in the sim types matters. For num_detectors, the number is set only
// for kind value and the pointer only for other_type.
sim::num_detectors num_detectors_value(int32_t value) {
  return {sim::num_detectors::kind::value, value, nullptr};
}
sim::num_detectors num_detectors_absent() {
  return {sim::num_detectors::kind::absent, 0, nullptr};
}
sim::num_detectors num_detectors_other(GVariant *value) {
  return {sim::num_detectors::kind::other_type, 0, value};
}

sim::port casing_port(const std::string &name, bool flag) {
  return {name, 7, flag, false, false, false, {{velk::contract::casing_label_prefix, true}}};
}
sim::port plain_port(const std::string &name, bool flag) {
  return {name, 7, flag, true, true, true, {{"door", true}, {"power", true}}};
}

std::size_t get_all_calls(const sim::services &s) {
  // One local copy, so that begin and end belong to the same container.
  const auto journal = s.journal();
  return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const auto &l) {
    return l.find("casd: Properties.GetAll from") != std::string::npos;
  }));
}

}  // namespace vtest
