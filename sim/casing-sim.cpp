// casing-sim: the simulated casd and io2d as a program. It puts both services
// on a bus from a scenario (options or a key file) and takes commands on
// standard input to change it while a host watches.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "private_bus.h"
#include "sim_services.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // a bad scenario, no bus
constexpr int exit_usage = 2;

struct variant_unref {
  void operator()(GVariant *v) const noexcept { g_variant_unref(v); }
};
using variant_ptr = std::unique_ptr<GVariant, variant_unref>;

// ------------------------------------------------------------------ scenario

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
  count_conf count;
  std::vector<sim::detector> detectors;
  int32_t leading = 0;  // the int32 before io2d's port array
  std::vector<sim::port> ports;
};

const std::pair<const char *, sim::reply_mode> mode_names[] = {
    {"normal", sim::reply_mode::normal},
    {"error", sim::reply_mode::error},
    {"wrong-type", sim::reply_mode::wrong_type},
    {"hang", sim::reply_mode::hang},
};

const char *mode_text(sim::reply_mode m) {
  for (const auto &[name, mode] : mode_names)
    if (mode == m) return name;
  return "?";
}

// The parsers below return an error text, empty when the value was taken.
using problem = std::string;

problem parse_bool(const std::string &text, bool &out) {
  if (text == "true" || text == "1") {
    out = true;
    return {};
  }
  if (text == "false" || text == "0") {
    out = false;
    return {};
  }
  return "'" + text + "' is not a boolean (true or false)";
}

problem parse_mode(const std::string &text, sim::reply_mode &out) {
  for (const auto &[name, mode] : mode_names) {
    if (text == name) {
      out = mode;
      return {};
    }
  }
  return "'" + text + "' is not a mode (normal, error, wrong-type, hang)";
}

problem parse_int(const std::string &text, gint64 min, gint64 max, gint64 &out) {
  g_autoptr(GError) error = nullptr;
  if (!g_ascii_string_to_signed(text.c_str(), 10, min, max, &out, &error))
    return "'" + text + "': " + error->message;
  return {};
}

problem parse_delay(const std::string &text, unsigned &out) {
  gint64 v = 0;
  if (auto p = parse_int(text, 0, 3600 * 1000, v); !p.empty()) return "delay " + p;
  out = static_cast<unsigned>(v);
  return {};
}

// follow | none | an int32 | any other GVariant text (e.g. "uint32 3", "'three'").
problem parse_count(const std::string &text, count_conf &out) {
  if (text == "follow") {
    out = {sim::num_detectors::kind::follow_detectors, 0, nullptr};
    return {};
  }
  if (text == "none") {
    out = {sim::num_detectors::kind::absent, 0, nullptr};
    return {};
  }
  g_autoptr(GError) error = nullptr;
  GVariant *v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (!v)
    return "'" + text + "' is not follow, none, an int32 or a GVariant value (" + error->message +
           ")";
  variant_ptr value(g_variant_ref_sink(v));
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
    out = {sim::num_detectors::kind::value, g_variant_get_int32(value.get()), nullptr};
  else
    out = {sim::num_detectors::kind::other_type, 0, std::move(value)};
  return {};
}

std::string count_text(const count_conf &c) {
  switch (c.what) {
    case sim::num_detectors::kind::follow_detectors:
      return "follow";
    case sim::num_detectors::kind::absent:
      return "none";
    case sim::num_detectors::kind::value:
      return std::to_string(c.value);
    case sim::num_detectors::kind::other_type: {
      g_autofree char *text = g_variant_print(c.other.get(), TRUE);
      return text;
    }
  }
  return "?";
}

// "TEXT:BOOL", split at the last colon so that the text may hold colons.
problem parse_pair(const std::string &item, std::string &text, bool &value) {
  const auto colon = item.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return "'" + item + "' is not NAME:BOOL (e.g. casing:true)";
  text = item.substr(0, colon);
  return parse_bool(item.substr(colon + 1), value);
}

problem parse_labels(const std::vector<std::string> &items, std::vector<sim::label> &out) {
  std::vector<sim::label> labels;
  for (const auto &item : items) {
    sim::label l;
    if (auto p = parse_pair(item, l.text, l.value); !p.empty()) return "label " + p;
    labels.push_back(std::move(l));
  }
  out = std::move(labels);
  return {};
}

std::string pair_text(const std::string &text, bool value) {
  return text + (value ? ":true" : ":false");
}

std::string port_text(const sim::port &p) {
  std::string s = p.name + (p.flag ? " true" : " false");
  for (const auto &l : p.labels) s += " " + pair_text(l.text, l.value);
  return s;
}

template <typename T>
auto find_named(std::vector<T> &items, const std::string &name) {
  return std::find_if(items.begin(), items.end(), [&](const T &t) { return t.name == name; });
}

// -------------------------------------------------------------- scenario file

// Where each group and key stands in the file, for messages; GKeyFile keeps
// no line numbers of its own.
struct file_lines {
  std::map<std::pair<std::string, std::string>, int> where;  // (group, key) -> line
  int first_bad = 0;  // a line GKeyFile cannot parse, 0 if none
};

file_lines scan_lines(const std::string &text) {
  file_lines out;
  std::string group;
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    g_autofree char *line = g_strstrip(g_strndup(text.c_str() + start, end - start));
    const std::string l = line;
    if (l.empty() || l[0] == '#') {
      // a blank line or a comment
    } else if (l.front() == '[' && l.back() == ']') {
      group = l.substr(1, l.size() - 2);
      out.where[{group, ""}] = number;
    } else if (const auto eq = l.find('='); eq != std::string::npos && !group.empty()) {
      g_autofree char *key = g_strstrip(g_strndup(l.c_str(), eq));
      out.where[{group, key}] = number;
    } else if (out.first_bad == 0) {
      out.first_bad = number;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

class scenario_reader {
 public:
  explicit scenario_reader(std::string path) : path_(std::move(path)) {}

  // Reads the file into out; on failure prints one message naming the file
  // (and the line where one is known) and leaves out as it was.
  bool read(scenario &out) {
    g_autoptr(GError) error = nullptr;
    g_autofree char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path_.c_str(), &text, &length, &error)) {
      g_printerr("casing-sim: %s\n", error->message);
      return false;
    }
    lines_ = scan_lines(std::string(text, length));
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text, length, G_KEY_FILE_NONE, &error)) {
      if (lines_.first_bad)
        g_printerr("casing-sim: %s:%d: %s\n", path_.c_str(), lines_.first_bad, error->message);
      else
        g_printerr("casing-sim: %s: %s\n", path_.c_str(), error->message);
      return false;
    }
    scenario s;
    if (!read_groups(file, s)) return false;
    out = std::move(s);
    return true;
  }

 private:
  bool fail(const std::string &group, const std::string &key, const std::string &what) {
    auto it = lines_.where.find({group, key});
    if (it == lines_.where.end()) it = lines_.where.find({group, ""});
    const std::string at = it != lines_.where.end() ? ":" + std::to_string(it->second) : "";
    if (key.empty())
      g_printerr("casing-sim: %s%s: [%s]: %s\n", path_.c_str(), at.c_str(), group.c_str(),
                 what.c_str());
    else
      g_printerr("casing-sim: %s%s: [%s] %s: %s\n", path_.c_str(), at.c_str(), group.c_str(),
                 key.c_str(), what.c_str());
    return false;
  }

  // Every key of the group must be one of known.
  bool check_keys(GKeyFile *file, const char *group, std::initializer_list<const char *> known) {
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
    g_autofree char *v = g_key_file_get_value(file, group, key, nullptr);
    if (!v) return std::nullopt;
    g_autofree char *trimmed = g_strstrip(g_strdup(v));
    return std::string(trimmed);
  }

  bool get_bool(GKeyFile *file, const char *group, const char *key, bool &out) {
    auto v = value(file, group, key);
    if (!v) return true;
    if (auto p = parse_bool(*v, out); !p.empty()) return fail(group, key, p);
    return true;
  }

  bool get_service(GKeyFile *file, const char *group, service_conf &out) {
    if (!get_bool(file, group, "present", out.present)) return false;
    if (auto v = value(file, group, "mode"))
      if (auto p = parse_mode(*v, out.mode); !p.empty()) return fail(group, "mode", p);
    if (auto v = value(file, group, "delay"))
      if (auto p = parse_delay(*v, out.delay_ms); !p.empty()) return fail(group, "delay", p);
    return true;
  }

  bool read_groups(GKeyFile *file, scenario &s) {
    gsize n = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file, &n);
    for (gsize i = 0; i < n; ++i) {
      const char *group = groups[i];
      if (g_str_equal(group, "scenario")) {
        if (!check_keys(file, group, {"description", "error-message"})) return false;
        if (auto v = value(file, group, "description")) s.description = *v;
        if (auto v = value(file, group, "error-message")) s.error_message = *v;
      } else if (g_str_equal(group, "casd")) {
        if (!check_keys(file, group, {"present", "mode", "delay", "num-detectors"})) return false;
        if (!get_service(file, group, s.casd)) return false;
        if (auto v = value(file, group, "num-detectors"))
          if (auto p = parse_count(*v, s.count); !p.empty()) return fail(group, "num-detectors", p);
      } else if (g_str_equal(group, "io2d")) {
        if (!check_keys(file, group, {"present", "mode", "delay", "leading"})) return false;
        if (!get_service(file, group, s.io2d)) return false;
        if (auto v = value(file, group, "leading")) {
          gint64 x = 0;
          if (auto p = parse_int(*v, G_MININT32, G_MAXINT32, x); !p.empty())
            return fail(group, "leading", p);
          s.leading = static_cast<int32_t>(x);
        }
      } else if (g_str_has_prefix(group, "detector ")) {
        if (!check_keys(file, group, {"value"})) return false;
        sim::detector d{group + std::strlen("detector "), false};
        if (!get_bool(file, group, "value", d.value)) return false;
        s.detectors.push_back(std::move(d));
      } else if (g_str_has_prefix(group, "port ")) {
        if (!check_keys(file, group, {"flag", "number", "b2", "b3", "b4", "labels"})) return false;
        sim::port p;
        p.name = group + std::strlen("port ");
        if (!get_bool(file, group, "flag", p.flag) || !get_bool(file, group, "b2", p.b2) ||
            !get_bool(file, group, "b3", p.b3) || !get_bool(file, group, "b4", p.b4))
          return false;
        if (auto v = value(file, group, "number")) {
          gint64 x = 0;
          if (auto pr = parse_int(*v, G_MININT32, G_MAXINT32, x); !pr.empty())
            return fail(group, "number", pr);
          p.number = static_cast<int32_t>(x);
        }
        gsize count = 0;
        g_auto(GStrv) items = g_key_file_get_string_list(file, group, "labels", &count, nullptr);
        std::vector<std::string> labels;
        for (gsize k = 0; k < count; ++k) {
          g_autofree char *item = g_strstrip(g_strdup(items[k]));
          if (*item) labels.emplace_back(item);
        }
        if (auto pr = parse_labels(labels, p.labels); !pr.empty()) return fail(group, "labels", pr);
        s.ports.push_back(std::move(p));
      } else {
        return fail(group, "",
                    "unknown group (known: scenario, casd, io2d, detector NAME, port NAME)");
      }
    }
    return true;
  }

  std::string path_;
  file_lines lines_;
};

// The scenario as a key file that read() takes back.
std::string scenario_text(const scenario &s) {
  g_autoptr(GKeyFile) f = g_key_file_new();
  if (!s.description.empty())
    g_key_file_set_string(f, "scenario", "description", s.description.c_str());
  g_key_file_set_string(f, "scenario", "error-message", s.error_message.c_str());
  auto service = [&](const char *group, const service_conf &c) {
    g_key_file_set_boolean(f, group, "present", c.present);
    g_key_file_set_string(f, group, "mode", mode_text(c.mode));
    g_key_file_set_integer(f, group, "delay", static_cast<int>(c.delay_ms));
  };
  service("casd", s.casd);
  g_key_file_set_value(f, "casd", "num-detectors", count_text(s.count).c_str());
  service("io2d", s.io2d);
  g_key_file_set_integer(f, "io2d", "leading", s.leading);
  for (const auto &d : s.detectors) {
    const std::string group = "detector " + d.name;
    g_key_file_set_boolean(f, group.c_str(), "value", d.value);
  }
  for (const auto &p : s.ports) {
    const std::string group = "port " + p.name;
    g_key_file_set_boolean(f, group.c_str(), "flag", p.flag);
    if (p.number) g_key_file_set_integer(f, group.c_str(), "number", p.number);
    if (p.b2) g_key_file_set_boolean(f, group.c_str(), "b2", true);
    if (p.b3) g_key_file_set_boolean(f, group.c_str(), "b3", true);
    if (p.b4) g_key_file_set_boolean(f, group.c_str(), "b4", true);
    std::vector<std::string> items;
    for (const auto &l : p.labels) items.push_back(pair_text(l.text, l.value));
    std::vector<const char *> ptrs;
    for (const auto &i : items) ptrs.push_back(i.c_str());
    g_key_file_set_string_list(f, group.c_str(), "labels", ptrs.data(), ptrs.size());
  }
  g_autofree char *text = g_key_file_to_data(f, nullptr, nullptr);
  return text;
}

// ------------------------------------------------------------------ running

// Hands the whole scenario to the services; names are taken or released last,
// so a service appears with its data in place. Returns the bus's error if a
// name could not be taken or released, else "".
std::string apply(sim::services &svc, const scenario &s) {
  svc.set_error_message(s.error_message);
  svc.set_detectors(s.detectors);
  sim::num_detectors n{s.count.what, s.count.value, nullptr};
  // The simulator sinks the value, which for a fixed one means a reference
  // of its own; ours stays with the scenario.
  if (s.count.other) n.other = s.count.other.get();
  svc.set_num_detectors(n);
  svc.set_ports(s.ports, s.leading);
  svc.set_detector_mode(s.casd.mode, s.casd.delay_ms);
  svc.set_port_mode(s.io2d.mode, s.io2d.delay_ms);
  std::string failed;
  s.casd.present ? svc.casd_appear() : svc.casd_vanish();
  failed = svc.last_error();
  s.io2d.present ? svc.io2d_appear() : svc.io2d_vanish();
  if (failed.empty()) failed = svc.last_error();
  return failed;
}

void say(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void say(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

std::string how_many(std::size_t n, const char *what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

const char *presence(bool present) {
  return present ? "present" : "absent";
}

constexpr const char help_text[] =
    "commands (one a line; quote names with spaces):\n"
    "  detector NAME BOOL               set detector NAME's value (new names go last)\n"
    "  remove-detector NAME             remove detector NAME\n"
    "  num-detectors VALUE              follow, none, an int32 or a GVariant of another type\n"
    "  port NAME FLAG [LABEL:BOOL ...]  add port NAME (last) or replace it where it stands\n"
    "  remove-port NAME                 remove port NAME\n"
    "  appear casd|io2d|both            take the service's bus name\n"
    "  vanish casd|io2d|both            release it\n"
    "  delay casd|io2d|both MS          answer calls after MS\n"
    "  mode casd|io2d|both MODE         normal, error, wrong-type or hang\n"
    "  load FILE                        take the whole scenario from FILE\n"
    "  show                             print the scenario as a scenario file\n"
    "  journal                          print what the services saw and did\n"
    "  help                             this text\n"
    "  quit                             end the simulator\n";

struct app {
  sim::services *svc = nullptr;
  scenario current;
  GMainLoop *loop = nullptr;
  GIOChannel *input = nullptr;  // owned; null once stdin has ended
  guint input_watch = 0;
  int line_number = 0;
  bool exit_on_eof = false;
  std::string last_journal_line;  // with --verbose: the newest line printed
};

bool parse_target(const std::string &word, bool &casd, bool &io2d) {
  casd = word == "casd" || word == "both";
  io2d = word == "io2d" || word == "both";
  return casd || io2d;
}

// Carries out one command line; returns an error text (nothing changed) or "".
problem run_command(app &a, const std::string &line) {
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) argv = nullptr;
  int argc = 0;
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) return error->message;
  std::vector<std::string> w(argv, argv + argc);
  const std::string &cmd = w[0];
  auto need = [&](std::size_t min, std::size_t max, const char *usage) -> problem {
    if (w.size() - 1 < min || w.size() - 1 > max) return std::string("usage: ") + usage;
    return {};
  };
  scenario &s = a.current;
  sim::services &svc = *a.svc;

  if (cmd == "help") {
    std::fputs(help_text, stdout);
    std::fflush(stdout);
    return {};
  }
  if (cmd == "quit") {
    if (auto p = need(0, 0, "quit"); !p.empty()) return p;
    say("ok quit");
    g_main_loop_quit(a.loop);
    return {};
  }
  if (cmd == "show") {
    if (auto p = need(0, 0, "show"); !p.empty()) return p;
    std::fputs(scenario_text(s).c_str(), stdout);
    say("ok show");
    return {};
  }
  if (cmd == "journal") {
    if (auto p = need(0, 0, "journal"); !p.empty()) return p;
    for (const auto &l : svc.journal()) say("journal %s", l.c_str());
    say("ok journal");
    return {};
  }
  if (cmd == "detector") {
    if (auto p = need(2, 2, "detector NAME BOOL"); !p.empty()) return p;
    bool v = false;
    if (auto p = parse_bool(w[2], v); !p.empty()) return p;
    auto detectors = s.detectors;
    if (auto it = find_named(detectors, w[1]); it != detectors.end())
      it->value = v;
    else
      detectors.push_back({w[1], v});
    svc.set_detectors(detectors);
    s.detectors = std::move(detectors);
    say("ok detector %s %s (%s)", w[1].c_str(), v ? "true" : "false",
        how_many(s.detectors.size(), "detector").c_str());
    return {};
  }
  if (cmd == "remove-detector") {
    if (auto p = need(1, 1, "remove-detector NAME"); !p.empty()) return p;
    auto detectors = s.detectors;
    auto it = find_named(detectors, w[1]);
    if (it == detectors.end()) return "no detector named '" + w[1] + "'";
    detectors.erase(it);
    svc.set_detectors(detectors);
    s.detectors = std::move(detectors);
    say("ok remove-detector %s (%s)", w[1].c_str(),
        how_many(s.detectors.size(), "detector").c_str());
    return {};
  }
  if (cmd == "num-detectors") {
    if (auto p = need(1, 1, "num-detectors follow|none|INT32|GVARIANT"); !p.empty()) return p;
    count_conf c;
    if (auto p = parse_count(w[1], c); !p.empty()) return p;
    sim::num_detectors n{c.what, c.value, c.other ? c.other.get() : nullptr};
    svc.set_num_detectors(n);
    s.count = std::move(c);
    say("ok num-detectors %s", count_text(s.count).c_str());
    return {};
  }
  if (cmd == "port") {
    if (w.size() < 3) return "usage: port NAME FLAG [LABEL:BOOL ...]";
    sim::port port;
    port.name = w[1];
    if (auto p = parse_bool(w[2], port.flag); !p.empty()) return "flag " + p;
    if (auto p = parse_labels({w.begin() + 3, w.end()}, port.labels); !p.empty()) return p;
    auto ports = s.ports;
    if (auto it = find_named(ports, w[1]); it != ports.end()) {
      port.number = it->number;
      *it = port;
    } else {
      ports.push_back(port);
    }
    svc.set_ports(ports, s.leading);
    s.ports = std::move(ports);
    say("ok port %s (%s)", port_text(port).c_str(), how_many(s.ports.size(), "port").c_str());
    return {};
  }
  if (cmd == "remove-port") {
    if (auto p = need(1, 1, "remove-port NAME"); !p.empty()) return p;
    auto ports = s.ports;
    auto it = find_named(ports, w[1]);
    if (it == ports.end()) return "no port named '" + w[1] + "'";
    ports.erase(it);
    svc.set_ports(ports, s.leading);
    s.ports = std::move(ports);
    say("ok remove-port %s (%s)", w[1].c_str(), how_many(s.ports.size(), "port").c_str());
    return {};
  }
  if (cmd == "appear" || cmd == "vanish") {
    const bool up = cmd == "appear";
    if (auto p = need(1, 1, up ? "appear casd|io2d|both" : "vanish casd|io2d|both"); !p.empty())
      return p;
    bool casd = false, io2d = false;
    if (!parse_target(w[1], casd, io2d)) return "'" + w[1] + "' is not casd, io2d or both";
    std::string failed;
    if (casd) {
      up ? svc.casd_appear() : svc.casd_vanish();
      failed = svc.last_error();
    }
    if (io2d) {
      up ? svc.io2d_appear() : svc.io2d_vanish();
      if (failed.empty()) failed = svc.last_error();
    }
    if (casd) s.casd.present = svc.casd_present();
    if (io2d) s.io2d.present = svc.io2d_present();
    if (!failed.empty()) return failed;
    say("ok %s %s (casd %s, io2d %s)", cmd.c_str(), w[1].c_str(), presence(s.casd.present),
        presence(s.io2d.present));
    return {};
  }
  if (cmd == "delay" || cmd == "mode") {
    const bool is_delay = cmd == "delay";
    if (auto p = need(2, 2, is_delay ? "delay casd|io2d|both MS" : "mode casd|io2d|both MODE");
        !p.empty())
      return p;
    bool casd = false, io2d = false;
    if (!parse_target(w[1], casd, io2d)) return "'" + w[1] + "' is not casd, io2d or both";
    unsigned delay = 0;
    sim::reply_mode mode = sim::reply_mode::normal;
    if (is_delay) {
      if (auto p = parse_delay(w[2], delay); !p.empty()) return p;
    } else if (auto p = parse_mode(w[2], mode); !p.empty()) {
      return p;
    }
    for (auto [on, conf] : {std::pair{casd, &s.casd}, std::pair{io2d, &s.io2d}}) {
      if (!on) continue;
      if (is_delay)
        conf->delay_ms = delay;
      else
        conf->mode = mode;
    }
    if (casd) svc.set_detector_mode(s.casd.mode, s.casd.delay_ms);
    if (io2d) svc.set_port_mode(s.io2d.mode, s.io2d.delay_ms);
    say("ok %s %s %s", cmd.c_str(), w[1].c_str(), w[2].c_str());
    return {};
  }
  if (cmd == "load") {
    if (auto p = need(1, 1, "load FILE"); !p.empty()) return p;
    scenario next;
    if (!scenario_reader(w[1]).read(next)) return "scenario not loaded";
    const std::string failed = apply(svc, next);
    a.current = std::move(next);
    a.current.casd.present = svc.casd_present();
    a.current.io2d.present = svc.io2d_present();
    if (!failed.empty()) return failed;
    say("ok load %s (casd %s, io2d %s)%s%s", w[1].c_str(), presence(a.current.casd.present),
        presence(a.current.io2d.present), a.current.description.empty() ? "" : ": ",
        a.current.description.c_str());
    return {};
  }
  return "unknown command '" + cmd + "' (try 'help')";
}

void stop_input(app &a) {
  if (a.input_watch) g_source_remove(a.input_watch);
  a.input_watch = 0;
  if (a.input) g_io_channel_unref(a.input);
  a.input = nullptr;
}

gboolean on_input(GIOChannel *channel, GIOCondition, gpointer data) noexcept {
  auto &a = *static_cast<app *>(data);
  for (;;) {
    g_autofree char *line = nullptr;
    g_autoptr(GError) error = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, &error);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    if (status == G_IO_STATUS_NORMAL) {
      ++a.line_number;
      g_strstrip(line);
      if (*line == '\0' || *line == '#') continue;
      const problem p = run_command(a, line);
      if (!p.empty())
        g_printerr("casing-sim: stdin:%d: %s: %s; nothing changed\n", a.line_number, line,
                   p.c_str());
      // After quit the rest is not read.
      if (!g_main_loop_is_running(a.loop)) return G_SOURCE_CONTINUE;
      continue;
    }
    if (status == G_IO_STATUS_ERROR)
      g_printerr("casing-sim: reading stdin: %s\n", error ? error->message : "unknown error");
    // End of input: the services go on unless asked to end with it.
    a.input_watch = 0;
    stop_input(a);
    if (a.exit_on_eof) {
      say("end of input");
      g_main_loop_quit(a.loop);
    }
    return G_SOURCE_REMOVE;
  }
}

gboolean on_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<app *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

// With --verbose: the journal's new lines, on stderr.
gboolean on_journal_tick(gpointer data) noexcept {
  auto &a = *static_cast<app *>(data);
  const auto lines = a.svc->journal();
  std::size_t from = 0;
  if (!a.last_journal_line.empty()) {
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (lines[i] == a.last_journal_line) {
        from = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = from; i < lines.size(); ++i) g_printerr("sim %s\n", lines[i].c_str());
  if (!lines.empty()) a.last_journal_line = lines.back();
  return G_SOURCE_CONTINUE;
}

// The services library aborts on a bus it cannot reach; say why first.
bool bus_reachable(const std::string &address) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    g_printerr("casing-sim: cannot connect to the bus at %s: %s\n", address.c_str(),
               error->message);
    return false;
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  return true;
}

struct options {
  char *address = nullptr;
  gboolean private_bus = FALSE;
  char *scenario = nullptr;
  char **detectors = nullptr;
  char **ports = nullptr;
  char *num_detectors = nullptr;
  gboolean no_casd = FALSE;
  gboolean no_io2d = FALSE;
  char *casd_mode = nullptr;
  char *io2d_mode = nullptr;
  int delay_ms = -1;
  char *error_message = nullptr;
  gboolean exit_on_eof = FALSE;
  gboolean verbose = FALSE;

  options() = default;
  options(const options &) = delete;
  options &operator=(const options &) = delete;
  ~options() {
    g_free(address);
    g_free(scenario);
    g_strfreev(detectors);
    g_strfreev(ports);
    g_free(num_detectors);
    g_free(casd_mode);
    g_free(io2d_mode);
    g_free(error_message);
  }
};

// Options come on top of the scenario file. Prints what is wrong.
bool apply_options(const options &o, scenario &s) {
  auto bad = [](const char *option, const std::string &p) {
    g_printerr("casing-sim: %s: %s\n", option, p.c_str());
    return false;
  };
  if (o.detectors) {
    s.detectors.clear();
    for (char **d = o.detectors; *d; ++d) {
      sim::detector det;
      if (auto p = parse_pair(*d, det.name, det.value); !p.empty()) return bad("--detector", p);
      s.detectors.push_back(std::move(det));
    }
  }
  if (o.ports) {
    s.ports.clear();
    for (char **d = o.ports; *d; ++d) {
      g_auto(GStrv) parts = g_strsplit(*d, ",", -1);
      sim::port port;
      if (!parts[0]) return bad("--port", "empty");
      if (auto p = parse_pair(parts[0], port.name, port.flag); !p.empty()) return bad("--port", p);
      if (auto p = parse_labels({parts + 1, parts + g_strv_length(parts)}, port.labels); !p.empty())
        return bad("--port", p);
      s.ports.push_back(std::move(port));
    }
  }
  if (o.num_detectors)
    if (auto p = parse_count(o.num_detectors, s.count); !p.empty())
      return bad("--num-detectors", p);
  if (o.no_casd) s.casd.present = false;
  if (o.no_io2d) s.io2d.present = false;
  if (o.casd_mode)
    if (auto p = parse_mode(o.casd_mode, s.casd.mode); !p.empty()) return bad("--casd-mode", p);
  if (o.io2d_mode)
    if (auto p = parse_mode(o.io2d_mode, s.io2d.mode); !p.empty()) return bad("--io2d-mode", p);
  if (o.delay_ms >= 0) s.casd.delay_ms = s.io2d.delay_ms = static_cast<unsigned>(o.delay_ms);
  if (o.error_message) s.error_message = o.error_message;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  const GOptionEntry entries[] = {
      {"address", 'a', G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.address,
       "D-Bus address of the bus to serve on (default: DBUS_SYSTEM_BUS_ADDRESS)", "ADDRESS"},
      {"private-bus", 'P', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.private_bus,
       "Start a private dbus-daemon and serve on it (its address is in the ready line)", nullptr},
      {"scenario", 's', G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &o.scenario,
       "Read the scenario from a key file (the options below go on top)", "FILE"},
      {"detector", 'd', G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING_ARRAY, &o.detectors,
       "A casd detector and its value, repeatable (replaces the file's)", "NAME:BOOL"},
      {"num-detectors", 'n', G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.num_detectors,
       "What NumDetectors publishes: follow (the detectors), none, an int32, or a GVariant of "
       "another type such as \"uint32 3\"",
       "VALUE"},
      {"port", 'o', G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING_ARRAY, &o.ports,
       "An io2d port, its first boolean and its labels, repeatable (replaces the file's)",
       "NAME:FLAG[,LABEL:BOOL...]"},
      {"no-casd", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.no_casd, "Leave casd off the bus",
       nullptr},
      {"no-io2d", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.no_io2d, "Leave io2d off the bus",
       nullptr},
      {"casd-mode", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.casd_mode,
       "How casd answers GetDetectorStates: normal, error, wrong-type, hang", "MODE"},
      {"io2d-mode", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.io2d_mode,
       "How io2d answers GetPortProps: normal, error, wrong-type, hang", "MODE"},
      {"delay", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &o.delay_ms,
       "Delay every reply of both services by MS", "MS"},
      {"error-message", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.error_message,
       "Message of the error replies", "TEXT"},
      {"exit-on-eof", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.exit_on_eof,
       "End when standard input ends (by default the services stay up)", nullptr},
      {"verbose", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.verbose,
       "Print what the services see and do on stderr", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context =
      g_option_context_new("- simulated casd and io2d for libvelk-casing");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_set_description(context, help_text);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("casing-sim: %s\nTry 'casing-sim --help'.\n", error->message);
    return exit_usage;
  }
  if (argc > 1) {
    g_printerr("casing-sim: unexpected argument '%s'\nTry 'casing-sim --help'.\n", argv[1]);
    return exit_usage;
  }
  if (o.private_bus && o.address) {
    g_printerr("casing-sim: --address and --private-bus do not go together\n");
    return exit_usage;
  }
  if (o.delay_ms < -1) {
    g_printerr("casing-sim: --delay must be 0 or more\n");
    return exit_usage;
  }

  scenario initial;
  if (o.scenario && !scenario_reader(o.scenario).read(initial)) return exit_failed;
  if (!apply_options(o, initial)) return exit_usage;

  // Replies to a reader that has gone must not end the services.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<sim::private_bus> own_bus;
  std::string address;
  if (o.private_bus) {
    own_bus = std::make_unique<sim::private_bus>();
    address = own_bus->address();
  } else if (o.address) {
    address = o.address;
  } else if (const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS"); env && *env) {
    address = env;
  } else {
    g_printerr(
        "casing-sim: no bus: give --address or --private-bus, or set DBUS_SYSTEM_BUS_ADDRESS\n");
    return exit_usage;
  }
  if (!bus_reachable(address)) return exit_failed;

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  int status = exit_ok;
  {
    sim::services svc(address);
    app a;
    a.svc = &svc;
    a.loop = loop;
    a.exit_on_eof = o.exit_on_eof;
    const std::string failed = apply(svc, initial);
    a.current = std::move(initial);
    if (!failed.empty()) {
      g_printerr("casing-sim: %s\n", failed.c_str());
      status = exit_failed;
    } else {
      if (!a.current.description.empty()) say("scenario %s", a.current.description.c_str());
      say("ready casd=%s io2d=%s bus=%s", presence(a.current.casd.present),
          presence(a.current.io2d.present), address.c_str());

      const guint sigint = g_unix_signal_add(SIGINT, on_signal, &a);
      const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &a);
      guint journal_tick = o.verbose ? g_timeout_add(100, on_journal_tick, &a) : 0;
      if (fcntl(STDIN_FILENO, F_GETFD) != -1) {
        a.input = g_io_channel_unix_new(STDIN_FILENO);
        g_io_channel_set_encoding(a.input, nullptr, nullptr);
        g_io_channel_set_flags(a.input, G_IO_FLAG_NONBLOCK, nullptr);
        a.input_watch = g_io_add_watch(
            a.input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &a);
      } else if (a.exit_on_eof) {
        g_main_loop_quit(loop);
      }
      if (!(a.exit_on_eof && !a.input)) g_main_loop_run(loop);
      stop_input(a);
      if (journal_tick) {
        on_journal_tick(&a);
        g_source_remove(journal_tick);
      }
      g_source_remove(sigint);
      g_source_remove(sigterm);
      say("stopped");
    }
  }
  return status;
}
