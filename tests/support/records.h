// SPDX-License-Identifier: MIT
// Slot 5's answer, copied out of the plugin's array: the one way every test,
// tool host and benchmark of ours reads it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "velk-casing.h"

namespace vtest {

// One slot-5 record.
struct record {
  int32_t index = 0;
  std::string name;
  bool state = false;
  bool operator==(const record &) const = default;
};
std::ostream &operator<<(std::ostream &os, const record &r);

struct values_result {
  int result = 0;
  std::vector<record> records;  // when result > 0
  bool out_untouched = true;    // the caller's array pointer still holds what it held
};

// Slot 5 of api, with the array copied out and released as a host releases it.
// Safe to call from several threads at once.
values_result get_values(const casing_plugin_api &api, uint32_t type, int timeout);

}  // namespace vtest
