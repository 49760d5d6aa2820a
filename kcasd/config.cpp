// SPDX-License-Identifier: MIT
// The key file to a config, refusing anything it does not understand: a
// typing error in a detector must stop the service at start, not leave a
// detector that reads something else.
#include "config.h"

#include <glib.h>
#include <libevdev/libevdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "key_file_escapes.h"

namespace kcasd {
namespace {

// Turns a key file's text into a config, or into one error line for the first thing it cannot
// accept. parse_config has GKeyFile split the text, then read_detector takes each group through a
// group_reader of its own and passes that on to the reader for its source. get, require and only
// record a failure in the group_reader instead of throwing, and the steps after them test failed()
// before relying on a value. A detector joins the config only if its group ended without a
// problem.
constexpr std::string_view detector_prefix = "detector ";

// Thrown nowhere: a failed step fills this and the parse stops.
struct problem {
  // key is empty when the group itself is at fault: the line then reads "[detector x]: text",
  // otherwise "[detector x] source: missing".
  std::string group, key, text;
  std::string line() const {
    return "[" + group + "]" + (key.empty() ? "" : " " + key) + ": " + text;
  }
};

class group_reader {
 public:
  group_reader(GKeyFile *file, std::string group) : file_(file), group_(std::move(group)) {}

  // The key's value, nullopt when absent; a value GKeyFile cannot read is a problem.
  std::optional<std::string> get(const char *key) {
    if (!g_key_file_has_key(file_, group_.c_str(), key, nullptr)) return std::nullopt;
    g_autofree char *raw = g_key_file_get_value(file_, group_.c_str(), key, nullptr);
    // Checked on the raw text, since g_key_file_get_string below unescapes it. The nullopt for a
    // bad value looks like that for an absent key; callers tell them apart with failed().
    if (auto p = velk::key_file_escape_problem(raw); !p.empty()) {
      fail(key, p);
      return std::nullopt;
    }
    g_autoptr(GError) error = nullptr;
    g_autofree char *v = g_key_file_get_string(file_, group_.c_str(), key, &error);
    if (!v) {
      fail(key, error->message);
      return std::nullopt;
    }
    return std::string(v);
  }
  std::optional<std::string> require(const char *key) {
    auto v = get(key);
    // An unreadable value has its message recorded by get already, so "missing" is kept for a key
    // that is not there.
    if (!v && !failed()) fail(key, "missing");
    if (v && v->empty()) {
      fail(key, "empty");
      return std::nullopt;
    }
    return v;
  }
  // Every key of the group must be one of allowed.
  void only(std::initializer_list<std::string_view> allowed, const std::string &what) {
    gsize n = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(file_, group_.c_str(), &n, nullptr);
    for (gsize i = 0; keys && i < n && !failed(); ++i)
      if (std::find(allowed.begin(), allowed.end(), keys[i]) == allowed.end())
        fail(keys[i], "not a key of " + what);
  }
  // Only the first problem is kept, so an error that follows from it cannot replace the cause.
  void fail(const std::string &key, const std::string &text) {
    if (!failed()) p_ = problem{group_, key, text};
  }
  bool failed() const { return p_.has_value(); }
  const std::optional<problem> &error() const { return p_; }

 private:
  // Borrowed: parse_config owns the key file and frees it after the last reader is gone.
  GKeyFile *file_;
  std::string group_;
  std::optional<problem> p_;
};

// A value as a message shows it: on the one line, escapes and all ("\\n"
// in a key file is a newline in the value).
std::string shown(const std::string &value) {
  g_autofree char *escaped = g_strescape(value.c_str(), nullptr);
  return escaped;
}

bool non_empty_one_line(const std::string &s) {
  return !s.empty() && s.find_first_of("\n\r") == std::string::npos;
}

std::optional<input_settings> read_input(group_reader &g) {
  g.only({"source", "true-when", "device-name", "device-phys", "device-path", "switch"},
         "source=input");
  input_settings s;
  // Counts the keys present, empty ones too: name and path together give 2 and are refused, as is
  // 0.
  int given = 0;
  for (auto [key, field] : {std::pair{"device-name", &s.name}, std::pair{"device-phys", &s.phys},
                            std::pair{"device-path", &s.path}}) {
    if (auto v = g.get(key)) {
      if (v->empty()) g.fail(key, "empty");
      *field = *v;
      ++given;
    }
  }
  if (!g.failed() && given != 1)
    g.fail("device-name", given == 0 ? "missing (give one of device-name, device-phys, device-path)"
                                     : "give only one of device-name, device-phys, device-path");
  if (!g.failed() && !s.path.empty() && s.path.front() != '/')
    g.fail("device-path", "not an absolute path: " + shown(s.path));
  s.code_name = g.get("switch").value_or("SW_MACHINE_COVER");
  const int code = libevdev_event_code_from_name(EV_SW, s.code_name.c_str());
  // An unknown name gives -1, which the cast below turns into a huge code; the recorded failure
  // returns nullopt before anyone can use it.
  if (!g.failed() && code < 0) g.fail("switch", "not a switch code: " + shown(s.code_name));
  s.code = static_cast<unsigned>(code);
  if (g.failed()) return std::nullopt;
  return s;
}

std::optional<gpio_settings> read_gpio(group_reader &g) {
  g.only({"source", "true-when", "chip", "line"}, "source=gpio");
  auto chip = g.require("chip");
  auto line = g.require("line");
  if (g.failed()) return std::nullopt;
  return gpio_settings{*chip, *line};
}

bool is_alarm_attribute(const std::string &a) {
  constexpr std::string_view head = "intrusion", tail = "_alarm";
  // At least one character must stand between the 9 of head and the 6 of tail. intrusion0_alarm
  // has 16 and leaves "0"; intrusion_alarm has 15 and stops here, as all_of would accept its empty
  // range.
  if (a.size() <= head.size() + tail.size() || !a.starts_with(head) || !a.ends_with(tail))
    return false;
  const std::string_view digits(a.data() + head.size(), a.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isdigit(c); });
}

std::optional<hwmon_settings> read_hwmon(group_reader &g) {
  g.only({"source", "true-when", "chip", "attribute", "interval-ms"}, "source=hwmon");
  hwmon_settings s;
  auto chip = g.require("chip");
  auto attribute = g.require("attribute");
  if (g.failed()) return std::nullopt;
  if (chip->find('/') != std::string::npos)
    g.fail("chip", "a chip name has no '/': " + shown(*chip));
  if (!is_alarm_attribute(*attribute))
    g.fail("attribute", "not an intrusionN_alarm attribute: " + shown(*attribute));
  // Without the key the interval stays at the 1000 of hwmon_settings; 9, 3600001 and "1s" are all
  // refused.
  if (auto v = g.get("interval-ms"); v && !g.failed()) {
    guint64 ms = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_ascii_string_to_unsigned(v->c_str(), 10, 10, 3600000, &ms, &error))
      g.fail("interval-ms", "not a whole number from 10 to 3600000: " + shown(*v));
    s.interval_ms = static_cast<unsigned>(ms);
  }
  if (g.failed()) return std::nullopt;
  s.chip_name = *chip;
  s.attribute = *attribute;
  return s;
}

std::optional<detector_config> read_detector(GKeyFile *file, const std::string &group,
                                             std::optional<problem> &p) {
  group_reader g(file, group);
  detector_config d;
  // parse_config has checked the prefix, so substr stays in range: "detector front" gives "front",
  // and "detector " gives the empty name refused below.
  d.name = group.substr(detector_prefix.size());
  if (!non_empty_one_line(d.name) || g_utf8_validate(d.name.c_str(), -1, nullptr) == FALSE) {
    g.fail("", "a detector needs a name: [detector NAME]");
  }
  auto source = g.failed() ? std::nullopt : g.require("source");
  if (source) {
    if (*source == "input") {
      if (auto s = read_input(g)) d.source = *s;
    } else if (*source == "gpio") {
      if (auto s = read_gpio(g)) d.source = *s;
    } else if (*source == "hwmon") {
      if (auto s = read_hwmon(g)) d.source = *s;
    } else {
      g.fail("source", "not input, gpio or hwmon: " + shown(*source));
    }
  }
  // Common to all sources, which is why each reader's only() list has to include true-when. With
  // "clear", a switch at 1 is reported as false and one at 0 as true.
  if (auto when = g.failed() ? std::nullopt : g.require("true-when")) {
    if (*when == "set")
      d.value_when_set = true;
    else if (*when == "clear")
      d.value_when_set = false;
    else
      g.fail("true-when", "not set or clear: " + shown(*when));
  }
  // Copied out before g is destroyed. parse_config dereferences p whenever this returns nullopt,
  // so the two must go together.
  p = g.error();
  if (p) return std::nullopt;
  return d;
}

}  // namespace

std::optional<config> parse_config(const std::string &text, std::string &error) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) gerror = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &gerror)) {
    error = std::string("not a key file: ") + gerror->message;
    return std::nullopt;
  }
  config c;
  gsize n = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(file, &n);
  // GKeyFile lists the groups in file order, and the detectors keep that order.
  for (gsize i = 0; i < n; ++i) {
    const std::string group = groups[i];
    if (!group.starts_with(detector_prefix)) {
      error = problem{group, "", "not a [detector NAME] group"}.line();
      return std::nullopt;
    }
    std::optional<problem> p;
    auto d = read_detector(file, group, p);
    if (!d) {
      error = p->line();
      return std::nullopt;
    }
    c.detectors.push_back(std::move(*d));
  }
  // An empty text is still a valid key file with n at 0, so it gets past the loop and is refused
  // here.
  if (c.detectors.empty()) {
    error = "no [detector NAME] group: nothing to serve";
    return std::nullopt;
  }
  return c;
}

}  // namespace kcasd
