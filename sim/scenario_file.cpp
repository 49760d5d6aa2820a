// SPDX-License-Identifier: MIT
// Scenario files: GKeyFile groups and keys to a scenario and back.
#include "scenario_file.h"

#include "key_file_escapes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace casing_sim {
namespace {

// Where each group and key stands in the file, for messages; GKeyFile keeps
// no line numbers of its own.
struct file_lines {
  // The key is empty for the group's own header line, so ("casd", "") holds the line of [casd] and
  // ("casd", "mode") that of its mode key.
  std::map<std::pair<std::string, std::string>, int> where;  // (group, key) -> line
  int first_bad = 0;  // a line GKeyFile cannot parse, 0 if none
  // The first line that is not UTF-8, or that gives a group or key again
  // (GKeyFile would merge the group or keep the last value): its message.
  problem refused;
};

// Walks the raw text once, before GKeyFile sees it, and sorts each line the way GKeyFile would:
// blank or comment, group header, key, or unparsable. It does not stop at a bad line, but only the
// first of each sort is kept, so a message points at the earliest one.
file_lines scan_lines(const std::string &text) {
  file_lines out;
  std::string group;
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    // The strip also takes off the carriage return of a CRLF line and any indentation, so the
    // tests of the first and last character below see the text proper.
    g_autofree char *line = g_strstrip(g_strndup(text.c_str() + start, end - start));
    const std::string l = line;
    const std::string at = std::to_string(number) + ": ";
    // Where a group or key was first given; refused when given again.
    auto first = [&](const std::string &g, const std::string &key, const std::string &shown) {
      const auto [it, fresh] = out.where.try_emplace({g, key}, number);
      if (!fresh && out.refused.empty())
        out.refused =
            at + shown + ": given twice (first on line " + std::to_string(it->second) + ")";
    };
    if (auto p = check_utf8(l); !p.empty()) {
      if (out.refused.empty()) out.refused = at + p;
    } else if (l.empty() || l[0] == '#') {
      // a blank line or a comment
    } else if (l.front() == '[' && l.back() == ']') {
      // Set before the name is checked, so the keys that follow are filed under this header even
      // when it turns out to be a bad one.
      group = l.substr(1, l.size() - 2);
      first(group, "", "[" + group + "]");
      // GKeyFile refuses such a group without saying where.
      const bool bad_group = std::any_of(group.begin(), group.end(), [](char c) {
        return c == '[' || c == ']' || g_ascii_iscntrl(c);
      });
      if (bad_group && out.first_bad == 0) out.first_bad = number;
    } else if (const auto eq = l.find('='); eq != std::string::npos && !group.empty()) {
      // Split at the first "=", with the blanks before it taken off: "flag = true" is recorded as
      // "flag", the name under which fail() will look it up.
      g_autofree char *key = g_strstrip(g_strndup(l.c_str(), eq));
      first(group, key, "[" + group + "] " + key);
    } else if (out.first_bad == 0) {
      // Reached by a line without "=" and by a key that comes before any group header.
      out.first_bad = number;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// Turns one text into a scenario. Each helper returns false once fail() has put the error in
// message_, and the callers pass that false straight up to read(), so the first error ends the
// reading. An absent key is no error in the get_ helpers: they return true and leave the output as
// it was.
class scenario_reader {
 public:
  explicit scenario_reader(std::string name) : name_(std::move(name)) {}

  // The scan's refusals must come before the load, since GKeyFile would accept a repeated group or
  // key and lose the evidence. first_bad, in contrast, is used only once GKeyFile has failed, to
  // add the line to its message.
  problem read(const std::string &text, scenario &out) {
    lines_ = scan_lines(text);
    if (!lines_.refused.empty()) return name_ + ":" + lines_.refused;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
      if (lines_.first_bad)
        return name_ + ":" + std::to_string(lines_.first_bad) + ": " + error->message;
      return name_ + ": " + error->message;
    }
    // A fresh scenario, not a copy of out: keys missing from the file get the struct's defaults,
    // not whatever ran before. As out is assigned only at the end, an error halfway leaves it
    // untouched.
    scenario s;
    if (!read_groups(file, s)) return message_;
    out = std::move(s);
    return {};
  }

 private:
  // Stores the message and returns false, so that a caller can write "return fail(...)". A key
  // with no recorded line falls back on its group's header, and an empty key means the error
  // concerns the group as a whole.
  bool fail(const std::string &group, const std::string &key, const std::string &what) {
    auto it = lines_.where.find({group, key});
    if (it == lines_.where.end()) it = lines_.where.find({group, ""});
    const std::string at = it != lines_.where.end() ? ":" + std::to_string(it->second) : "";
    if (key.empty())
      message_ = name_ + at + ": [" + group + "]: " + what;
    else
      message_ = name_ + at + ": [" + group + "] " + key + ": " + what;
    return false;
  }

  // Every key of the group must be one of known.
  bool check_keys(GKeyFile *file, const char *group, std::initializer_list<const char *> known) {
    // Unknown keys are refused because the getters ask only for names they know: a misspelt
    // "dealy" would otherwise be passed over and the default kept.
    g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
    for (char **k = keys; k && *k; ++k) {
      bool ok = false;
      for (const char *name : known) ok = ok || g_str_equal(*k, name);
      if (!ok) {
        std::string list;
        for (const char *name : known) list += std::string(list.empty() ? "" : ", ") + name;
        return fail(group, *k, "unknown key (known: " + list + ")");
      }
    }
    return true;
  }

  // The raw text of a key, if present.
  std::optional<std::string> value(GKeyFile *file, const char *group, const char *key) {
    // Raw means that no escapes are decoded. Absent and empty differ: a missing mode gives nullopt
    // and is skipped, while "mode=" gives an empty text that goes on to the parser.
    g_autofree char *v = g_key_file_get_value(file, group, key, nullptr);
    if (!v) return std::nullopt;
    g_autofree char *trimmed = g_strstrip(g_strdup(v));
    return std::string(trimmed);
  }

  // Refuses a value with an escape GKeyFile cannot read, before it reads it.
  bool check_escapes(GKeyFile *file, const char *group, const char *key, bool list) {
    // Both callers have already made sure that the key exists, so there is a raw value to check.
    g_autofree char *raw = g_key_file_get_value(file, group, key, nullptr);
    if (auto p = velk::key_file_escape_problem(raw, list); !p.empty()) return fail(group, key, p);
    return true;
  }

  // Free text, read as the GKeyFile string that scenario_text writes, so that
  // a printed scenario reads back as it was.
  bool get_text(GKeyFile *file, const char *group, const char *key, std::string &out) {
    if (!g_key_file_has_key(file, group, key, nullptr)) return true;
    if (!check_escapes(file, group, key, false)) return false;
    g_autofree char *text = g_key_file_get_string(file, group, key, nullptr);
    out = text ? text : "";
    return true;
  }

  // A list of texts; absent, it is empty.
  bool get_list(GKeyFile *file, const char *group, const char *key, std::vector<std::string> &out) {
    if (!g_key_file_has_key(file, group, key, nullptr)) return true;
    if (!check_escapes(file, group, key, true)) return false;
    gsize count = 0;
    g_auto(GStrv) items = g_key_file_get_string_list(file, group, key, &count, nullptr);
    for (gsize k = 0; k < count; ++k) {
      // Items are trimmed and empty ones dropped: "a:true; ;b:false;" gives the two items "a:true"
      // and "b:false".
      g_autofree char *item = g_strstrip(g_strdup(items[k]));
      if (*item) out.emplace_back(item);
    }
    return true;
  }

  bool get_bool(GKeyFile *file, const char *group, const char *key, bool &out) {
    auto v = value(file, group, key);
    if (!v) return true;
    if (auto p = parse_bool(*v, out); !p.empty()) return fail(group, key, p);
    return true;
  }

  bool get_int32(GKeyFile *file, const char *group, const char *key, int32_t &out) {
    auto v = value(file, group, key);
    if (!v) return true;
    gint64 x = 0;
    if (auto p = parse_int(*v, G_MININT32, G_MAXINT32, x); !p.empty()) return fail(group, key, p);
    // The cast loses nothing, as parse_int has just held x to the int32 range.
    out = static_cast<int32_t>(x);
    return true;
  }

  // The keys that casd and io2d have in common. The caller runs check_keys first, with its own
  // list, since each group has further keys of its own.
  bool get_service(GKeyFile *file, const char *group, service_conf &out) {
    if (!get_bool(file, group, "present", out.present)) return false;
    if (auto v = value(file, group, "mode"))
      if (auto p = parse_mode(*v, out.mode); !p.empty()) return fail(group, "mode", p);
    if (auto v = value(file, group, "delay"))
      if (auto p = parse_delay(*v, out.delay_ms); !p.empty()) return fail(group, "delay", p);
    return true;
  }

  // Groups are taken in file order, so detectors and ports end up in their vectors in the order
  // the file lists them. On false, s may be half filled; read() then throws it away.
  bool read_groups(GKeyFile *file, scenario &s) {
    gsize n = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file, &n);
    for (gsize i = 0; i < n; ++i) {
      const char *group = groups[i];
      if (g_str_equal(group, "scenario")) {
        if (!check_keys(file, group, {"description", "error-message"})) return false;
        if (!get_text(file, group, "description", s.description) ||
            !get_text(file, group, "error-message", s.error_message))
          return false;
      } else if (g_str_equal(group, "casd")) {
        if (!check_keys(file, group,
                        {"present", "mode", "delay", "num-detectors", "properties-mode"}))
          return false;
        if (!get_service(file, group, s.casd)) return false;
        if (auto v = value(file, group, "properties-mode"))
          if (auto p = parse_mode(*v, s.properties_mode); !p.empty())
            return fail(group, "properties-mode", p);
        // Read raw, not as a GKeyFile string, because the value may be GVariant text whose quotes
        // and backslashes belong to parse_count. scenario_text writes it raw to match.
        if (auto v = value(file, group, "num-detectors"))
          if (auto p = parse_count(*v, s.count); !p.empty()) return fail(group, "num-detectors", p);
      } else if (g_str_equal(group, "io2d")) {
        if (!check_keys(file, group, {"present", "mode", "delay", "leading"})) return false;
        if (!get_service(file, group, s.io2d) || !get_int32(file, group, "leading", s.leading))
          return false;
      } else if (g_str_has_prefix(group, "detector ")) {
        // The prefix tested above includes the blank, so a plain [detector] falls through to the
        // unknown groups.
        if (!check_keys(file, group, {"value"})) return false;
        // Unlike other keys this one is required; get_bool would take its absence for consent and
        // keep the default.
        if (!g_key_file_has_key(file, group, "value", nullptr))
          return fail(group, "", "no value (value=true or value=false)");
        sim::detector d;
        // What follows the prefix is still in its escaped spelling: in "detector a\x09b" the name
        // is a, a tab and b.
        if (auto p = parse_name_text(group + std::strlen("detector "), d.name); !p.empty())
          return fail(group, "", p);
        if (!get_bool(file, group, "value", d.value)) return false;
        s.detectors.push_back(std::move(d));
      } else if (g_str_has_prefix(group, "port ")) {
        if (!check_keys(file, group, {"flag", "number", "b2", "b3", "b4", "labels"})) return false;
        sim::port p;
        if (auto pr = parse_name_text(group + std::strlen("port "), p.name); !pr.empty())
          return fail(group, "", pr);
        if (!get_bool(file, group, "flag", p.flag) || !get_bool(file, group, "b2", p.b2) ||
            !get_bool(file, group, "b3", p.b3) || !get_bool(file, group, "b4", p.b4) ||
            !get_int32(file, group, "number", p.number))
          return false;
        std::vector<std::string> labels;
        if (!get_list(file, group, "labels", labels)) return false;
        if (auto pr = parse_labels(labels, p.labels); !pr.empty()) return fail(group, "labels", pr);
        s.ports.push_back(std::move(p));
      } else {
        return fail(group, "",
                    "unknown group (known: scenario, casd, io2d, detector NAME, port NAME)");
      }
    }
    return true;
  }

  std::string name_;
  file_lines lines_;
  problem message_;
};

}  // namespace

problem parse_scenario(const std::string &text, const std::string &name, scenario &out) {
  return scenario_reader(name).read(text, out);
}

// The text is handed on with its length, and path serves as the name in front of every message
// about its contents.
problem read_scenario_file(const std::string &path, scenario &out) {
  g_autoptr(GError) error = nullptr;
  g_autofree char *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, &error)) return error->message;
  return parse_scenario(std::string(text, length), path, out);
}

// The reverse of parse_scenario. What is left out here has to equal the default the reader starts
// from, or the scenario would not read back the same.
std::string scenario_text(const scenario &s) {
  g_autoptr(GKeyFile) f = g_key_file_new();
  if (!s.description.empty())
    g_key_file_set_string(f, "scenario", "description", s.description.c_str());
  // Written even when empty: a missing key would read back as the default "Simulated failure". An
  // empty description can be left out, since empty is its default.
  g_key_file_set_string(f, "scenario", "error-message", s.error_message.c_str());
  auto service = [&](const char *group, const service_conf &c) {
    g_key_file_set_boolean(f, group, "present", c.present);
    g_key_file_set_string(f, group, "mode", mode_text(c.mode));
    g_key_file_set_integer(f, group, "delay", static_cast<int>(c.delay_ms));
  };
  service("casd", s.casd);
  g_key_file_set_value(f, "casd", "num-detectors", count_text(s.count).c_str());
  g_key_file_set_string(f, "casd", "properties-mode", mode_text(s.properties_mode));
  service("io2d", s.io2d);
  g_key_file_set_integer(f, "io2d", "leading", s.leading);
  for (const auto &d : s.detectors) {
    // The name is escaped because a group name cannot hold brackets or control characters. Names
    // must differ among detectors, as equal ones would share a single group.
    const std::string group = "detector " + name_text(d.name);
    g_key_file_set_boolean(f, group.c_str(), "value", d.value);
  }
  for (const auto &p : s.ports) {
    const std::string group = "port " + name_text(p.name);
    g_key_file_set_boolean(f, group.c_str(), "flag", p.flag);
    // The number and the three flags below appear only when they are not 0 or false, which relies
    // on a new sim::port starting with those values.
    if (p.number) g_key_file_set_integer(f, group.c_str(), "number", p.number);
    if (p.b2) g_key_file_set_boolean(f, group.c_str(), "b2", true);
    if (p.b3) g_key_file_set_boolean(f, group.c_str(), "b3", true);
    if (p.b4) g_key_file_set_boolean(f, group.c_str(), "b4", true);
    std::vector<std::string> items;
    for (const auto &l : p.labels) items.push_back(pair_text(l.text, l.value));
    // These pointers borrow from items, so they are collected in a second loop, once items has
    // stopped growing; a reallocation would leave them dangling.
    std::vector<const char *> ptrs;
    for (const auto &i : items) ptrs.push_back(i.c_str());
    // GKeyFile escapes a ";" inside a label here, so it is not taken for the list's separator on
    // reading.
    g_key_file_set_string_list(f, group.c_str(), "labels", ptrs.data(), ptrs.size());
  }
  g_autofree char *text = g_key_file_to_data(f, nullptr, nullptr);
  return text;
}

}  // namespace casing_sim
