// SPDX-License-Identifier: MIT
// kcasd's key file: one [detector NAME] group per detector, in the order casd
// reports them, each naming its source and how the source's value maps to
// the detector's boolean.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kcasd {

// An evdev switch, found by exactly one of name, phys or path.
struct input_settings {
  std::string name, phys, path;
  unsigned code = 0;  // EV_SW code, SW_MACHINE_COVER unless the file says otherwise
  std::string code_name;
};

// A GPIO line: a chip by its label, a line by its name.
struct gpio_settings {
  std::string chip_label;
  std::string line_name;
};

// An hwmon attribute: a chip by its name, an intrusionN_alarm, read every interval_ms.
struct hwmon_settings {
  std::string chip_name;
  std::string attribute;
  unsigned interval_ms = 1000;
};

struct detector_config {
  std::string name;
  std::variant<input_settings, gpio_settings, hwmon_settings> source;
  // The boolean casd reports when the source reads "set" (a switch at 1, a
  // line active, an alarm raised); the other value reports its negation.
  bool value_when_set = true;
};

struct config {
  std::vector<detector_config> detectors;
};

// The configuration in text (a key file), or one line saying which group and
// key are wrong and why, in error.
std::optional<config> parse_config(const std::string &text, std::string &error);

}  // namespace kcasd
