// SPDX-License-Identifier: MIT
// casing-sim's scenario: what the two services publish and how they answer,
// and the parsers of its pieces as options, key files and commands write them.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "sim_services.h"

namespace casing_sim {

using velk::variant_ptr;

// The longest delay a scenario may ask for, wherever it is given.
inline constexpr unsigned max_delay_ms = 3600 * 1000;

struct service_conf {
  bool present = true;
  sim::reply_mode mode = sim::reply_mode::normal;
  unsigned delay_ms = 0;
};

// What NumDetectors publishes, kept in a form that can be printed back.
struct count_conf {
  sim::num_detectors::kind what = sim::num_detectors::kind::follow_detectors;
  int32_t value = 0;
  variant_ptr other;  // with kind::other_type
};

struct scenario {
  std::string description;
  std::string error_message = "Simulated failure";
  service_conf casd, io2d;
  // How casd answers Properties Get and GetAll (at once, whatever casd's delay).
  sim::reply_mode properties_mode = sim::reply_mode::normal;
  count_conf count;
  std::vector<sim::detector> detectors;
  int32_t leading = 0;  // the int32 before io2d's port array
  std::vector<sim::port> ports;
};

// The parsers return an error text, empty when the value was taken; on an
// error the output is left as it was.
using problem = std::string;

const char *mode_text(sim::reply_mode m);

problem parse_bool(const std::string &text, bool &out);
problem parse_mode(const std::string &text, sim::reply_mode &out);
problem parse_int(const std::string &text, gint64 min, gint64 max, gint64 &out);
// 0 to max_delay_ms.
problem parse_delay(const std::string &text, unsigned &out);
// follow | none | an int32 | any other GVariant text (e.g. "uint32 3", "'three'")
// of a value that D-Bus can carry.
problem parse_count(const std::string &text, count_conf &out);
// Whether text is one of those forms, whatever its value.
bool is_count_text(const std::string &text);
// Refuses what a D-Bus message cannot hold, which GIO would fail to send or
// the bus would drop the sender for: a maybe, an empty tuple, a dict entry
// outside an array, a signature over 255 characters, more than 32 nested
// arrays or tuples, more than 64 containers deep where a property sits.
problem check_carried(GVariant *value);
std::string count_text(const count_conf &c);
// Names and texts go on the bus, which carries UTF-8 only.
problem check_utf8(const std::string &text);
// A detector's or port's name as a scenario file's group spells it
// ("[detector NAME]") and as casing-sim's lines show it: "\\" for a
// backslash and "\xHH" for "[", "]" and the ASCII control characters, which
// a group name cannot hold (nor a terminal show plainly).
std::string name_text(const std::string &name);
// The name that text spells; any other backslash, and "\x00" (the bus
// carries no NUL) or above "\x7f", is refused.
problem parse_name_text(const std::string &text, std::string &out);
// "TEXT:BOOL", split at the last colon so that the text may hold colons.
problem parse_pair(const std::string &item, std::string &text, bool &value);
problem parse_labels(const std::vector<std::string> &items, std::vector<sim::label> &out);
// The forms of --detector (NAME:BOOL) and --port (NAME:FLAG[,LABEL:BOOL...]).
inline constexpr const char *port_option_form = "NAME:FLAG[,LABEL:BOOL...]";
problem parse_detector_option(const std::string &option_text, sim::detector &out);
problem parse_port_option(const std::string &option_text, sim::port &out);

std::string pair_text(const std::string &text, bool value);
std::string port_text(const sim::port &p);

template <typename T>
auto find_named(std::vector<T> &items, const std::string &name) {
  return std::find_if(items.begin(), items.end(), [&](const T &t) { return t.name == name; });
}

}  // namespace casing_sim
