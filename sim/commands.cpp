// SPDX-License-Identifier: MIT
// The stdin commands, one handler each, found by name in a table.
#include "commands.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "scenario_file.h"

namespace casing_sim {
namespace {

using sim::how_many;
using words = std::vector<std::string>;

// Reads commands from standard input, carries them out on the simulated services and keeps the
// scenario in app.current in step with them. on_input takes the lines, run_command splits each one
// and finds its row in the commands table, and the row's handler does the work. A handler that
// succeeds prints an "ok" line and returns an empty problem; otherwise it returns the text that
// on_input complains with. Handlers check their words before they touch the services, and store
// into app.current afterwards. apply pushes a whole scenario, at start and for load.
bool parse_target(const std::string &word, bool &casd, bool &io2d) {
  casd = word == "casd" || word == "both";
  io2d = word == "io2d" || word == "both";
  return casd || io2d;
}

problem not_a_target(const std::string &word) {
  return "'" + word + "' is not casd, io2d or both";
}

problem do_help(app &, const words &, const std::string &) {
  std::fputs(help_text().c_str(), stdout);
  std::fflush(stdout);
  return {};
}

problem do_quit(app &a, const words &, const std::string &) {
  say("ok quit");
  g_main_loop_quit(a.loop);
  return {};
}

problem do_show(app &a, const words &, const std::string &) {
  std::fputs(scenario_text(a.current).c_str(), stdout);
  say("ok show");
  return {};
}

problem do_journal(app &a, const words &, const std::string &) {
  for (const auto &l : a.svc->journal()) say("journal %s", l.c_str());
  say("ok journal");
  return {};
}

problem do_detector(app &a, const words &w, const std::string &) {
  scenario &s = a.current;
  bool v = false;
  if (auto p = parse_bool(w[2], v); !p.empty()) return p;
  // The change is made on a copy, so the scenario takes the new list only after the service has
  // been given it.
  auto detectors = s.detectors;
  if (auto it = find_named(detectors, w[1]); it != detectors.end())
    it->value = v;
  else
    detectors.push_back({w[1], v});
  a.svc->set_detectors(detectors);
  s.detectors = std::move(detectors);
  say("ok detector %s %s (%s)", name_text(w[1]).c_str(), v ? "true" : "false",
      how_many(s.detectors.size(), "detector").c_str());
  return {};
}

// remove-detector and remove-port: publish gets the items left; what names them.
template <typename T, typename F>
problem remove_named(std::vector<T> &items, const words &w, const char *what, F publish) {
  auto rest = items;
  // The search runs on the copy because erase needs an iterator into rest. An unknown name returns
  // before publish, with the service and items untouched.
  auto it = find_named(rest, w[1]);
  if (it == rest.end()) return std::string("no ") + what + " named '" + w[1] + "'";
  rest.erase(it);
  publish(rest);
  items = std::move(rest);
  say("ok %s %s (%s)", w[0].c_str(), name_text(w[1]).c_str(), how_many(items.size(), what).c_str());
  return {};
}

problem do_remove_detector(app &a, const words &w, const std::string &) {
  return remove_named(a.current.detectors, w, "detector",
                      [&](const auto &rest) { a.svc->set_detectors(rest); });
}

// The value as typed, quoted or not: "uint32 3", uint32 3, "'three'", 'three'.
problem do_num_detectors(app &a, const words &w, const std::string &rest) {
  std::string joined;
  // The words are joined again with single spaces: num-detectors uint32 3 gives "uint32 3". For
  // 'three' the quotes are already gone here, and only rest still has them.
  for (std::size_t i = 1; i < w.size(); ++i) joined += (i > 1 ? " " : "") + w[i];
  // The shell's unquoting may have taken a string's quotes: then the line as typed.
  const std::string &text = is_count_text(joined) || !is_count_text(rest) ? joined : rest;
  count_conf c;
  if (auto p = parse_count(text, c); !p.empty()) return p;
  // n only borrows the pointer that c owns, so c has to outlive the call below; it moves into the
  // scenario after that.
  sim::num_detectors n{c.what, c.value, c.other ? c.other.get() : nullptr};
  a.svc->set_num_detectors(n);
  a.current.count = std::move(c);
  say("ok num-detectors %s", count_text(a.current.count).c_str());
  return {};
}

problem do_port(app &a, const words &w, const std::string &) {
  scenario &s = a.current;
  sim::port port;
  port.name = w[1];
  if (auto p = parse_bool(w[2], port.flag); !p.empty()) return "flag " + p;
  // The labels start at the fourth word. With just NAME and FLAG the range is empty; min_args of 2
  // makes sure that it is never reversed.
  if (auto p = parse_labels({w.begin() + 3, w.end()}, port.labels); !p.empty()) return p;
  auto ports = s.ports;
  if (auto it = find_named(ports, w[1]); it != ports.end()) {
    // A replaced port keeps its number and its place in the list, while its flag and labels come
    // wholly from the command.
    port.number = it->number;
    *it = port;
  } else {
    ports.push_back(port);
  }
  a.svc->set_ports(ports, s.leading);
  s.ports = std::move(ports);
  say("ok port %s (%s)", port_text(port).c_str(), how_many(s.ports.size(), "port").c_str());
  return {};
}

problem do_remove_port(app &a, const words &w, const std::string &) {
  return remove_named(a.current.ports, w, "port",
                      [&](const auto &rest) { a.svc->set_ports(rest, a.current.leading); });
}

// Shared by appear and vanish. With "both", io2d is tried even if casd failed, and the first error
// is the one returned.
problem set_presence(app &a, const words &w, bool up) {
  scenario &s = a.current;
  sim::services &svc = *a.svc;
  bool casd = false, io2d = false;
  if (!parse_target(w[1], casd, io2d)) return not_a_target(w[1]);
  std::string failed;
  if (casd) {
    up ? svc.casd_appear() : svc.casd_vanish();
    // Read before the io2d call below, so that casd's own error is the one kept.
    failed = svc.last_error();
  }
  if (io2d) {
    up ? svc.io2d_appear() : svc.io2d_vanish();
    if (failed.empty()) failed = svc.last_error();
  }
  // Asked of the service rather than taken from up, since the bus may refuse a name. This happens
  // before the error return, so the scenario is right after a failure too.
  if (casd) s.casd.present = svc.casd_present();
  if (io2d) s.io2d.present = svc.io2d_present();
  if (!failed.empty()) return failed;
  say("ok %s %s (casd %s, io2d %s)", w[0].c_str(), w[1].c_str(), presence(s.casd.present),
      presence(s.io2d.present));
  return {};
}

problem do_appear(app &a, const words &w, const std::string &) {
  return set_presence(a, w, true);
}

problem do_vanish(app &a, const words &w, const std::string &) {
  return set_presence(a, w, false);
}

// delay and mode: each service keeps the other setting.
problem set_answering(app &a, const words &w, bool is_delay) {
  scenario &s = a.current;
  bool casd = false, io2d = false;
  if (!parse_target(w[1], casd, io2d)) return not_a_target(w[1]);
  unsigned delay = 0;
  sim::reply_mode mode = sim::reply_mode::normal;
  // Parsed before anything is stored, so a bad value changes neither service, even with "both".
  if (is_delay) {
    if (auto p = parse_delay(w[2], delay); !p.empty()) return p;
  } else if (auto p = parse_mode(w[2], mode); !p.empty()) {
    return p;
  }
  // The pairs hold pointers into the scenario, so the loop writes to a.current itself and not to
  // copies.
  for (auto [on, conf] : {std::pair{casd, &s.casd}, std::pair{io2d, &s.io2d}}) {
    if (!on) continue;
    if (is_delay)
      conf->delay_ms = delay;
    else
      conf->mode = mode;
  }
  // Mode and delay are set in one call, so the one not named is sent again from the scenario. With
  // casd in mode error, "delay casd 200" calls set_detector_mode(error, 200).
  if (casd) a.svc->set_detector_mode(s.casd.mode, s.casd.delay_ms);
  if (io2d) a.svc->set_port_mode(s.io2d.mode, s.io2d.delay_ms);
  say("ok %s %s %s", w[0].c_str(), w[1].c_str(), w[2].c_str());
  return {};
}

problem do_delay(app &a, const words &w, const std::string &) {
  return set_answering(a, w, true);
}

problem do_mode(app &a, const words &w, const std::string &) {
  return set_answering(a, w, false);
}

problem do_properties_mode(app &a, const words &w, const std::string &) {
  sim::reply_mode mode = sim::reply_mode::normal;
  if (auto p = parse_mode(w[1], mode); !p.empty()) return p;
  a.svc->set_properties_mode(mode);
  a.current.properties_mode = mode;
  say("ok properties-mode %s", w[1].c_str());
  return {};
}

problem do_load(app &a, const words &w, const std::string &) {
  scenario next;
  // Read into a fresh scenario, so a file that cannot be read or parsed leaves the current one as
  // it was.
  if (auto p = read_scenario_file(w[1], next); !p.empty()) return "scenario not loaded: " + p;
  std::string failed = apply(*a.svc, next);
  // The new scenario becomes current even if a name was refused, because apply has already set
  // everything else. The two presence flags are then corrected to what the services report.
  a.current = std::move(next);
  a.current.casd.present = a.svc->casd_present();
  a.current.io2d.present = a.svc->io2d_present();
  if (!failed.empty()) return failed;
  say("ok load %s (casd %s, io2d %s)%s%s", w[1].c_str(), presence(a.current.casd.present),
      presence(a.current.io2d.present), a.current.description.empty() ? "" : ": ",
      a.current.description.c_str());
  return {};
}

// As max_args this is no limit, since no word count can exceed it.
constexpr std::size_t any = std::numeric_limits<std::size_t>::max();

// One row serves both run_command and help_text. The argument counts leave out the name itself,
// and handlers index their words without checking, so min_args must cover each word a handler
// reads unconditionally.
struct command {
  const char *usage;  // the name, then its arguments
  const char *what;
  std::size_t min_args, max_args;
  problem (*run)(app &, const words &, const std::string &rest);  // rest: the line after the name
};

// The help lists the rows in this order. Names are compared whole, so "port" does not match
// "properties-mode".
const command commands[] = {
    {"detector NAME BOOL", "set detector NAME's value (new names go last)", 2, 2, do_detector},
    {"remove-detector NAME", "remove detector NAME", 1, 1, do_remove_detector},
    {"num-detectors VALUE", "follow, none, an int32 or a GVariant such as uint32 3 or 'three'", 1,
     any, do_num_detectors},
    {"port NAME FLAG [LABEL:BOOL ...]", "add port NAME (last) or replace it where it stands", 2,
     any, do_port},
    {"remove-port NAME", "remove port NAME", 1, 1, do_remove_port},
    {"appear casd|io2d|both", "take the service's bus name", 1, 1, do_appear},
    {"vanish casd|io2d|both", "release it", 1, 1, do_vanish},
    {"delay casd|io2d|both MS", "answer calls after MS", 2, 2, do_delay},
    {"mode casd|io2d|both MODE", "normal, error, wrong-type or hang", 2, 2, do_mode},
    {"properties-mode MODE", "how casd answers Properties Get and GetAll, as mode", 1, 1,
     do_properties_mode},
    {"load FILE", "take the whole scenario from FILE", 1, 1, do_load},
    {"show", "print the scenario as a scenario file", 0, 0, do_show},
    {"journal", "print what the services saw and did", 0, 0, do_journal},
    {"help", "this text", 0, any, do_help},
    {"quit", "end the simulator", 0, 0, do_quit},
};

// "detector NAME BOOL" gives "detector"; a usage without a space, such as "show", is the name as
// it stands.
std::string name_of(const command &c) {
  const char *space = std::strchr(c.usage, ' ');
  return space ? std::string(c.usage, space) : c.usage;
}

gboolean on_input(GIOChannel *channel, GIOCondition, gpointer data) noexcept {
  auto &a = *static_cast<app *>(data);
  for (;;) {
    g_autofree char *line = nullptr;
    g_autoptr(GError) error = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, &error);
    // The channel is non-blocking, so this means that all complete lines so far are handled. The
    // watch stays and calls again when more arrives.
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    if (status == G_IO_STATUS_NORMAL) {
      // Counted before blank lines and # lines are skipped, so the number in a complaint matches
      // the line's place in the input.
      ++a.line_number;
      g_strstrip(line);
      if (*line == '\0' || *line == '#') continue;
      const problem p = run_command(a, line);
      if (!p.empty()) {
        g_autofree char *shown =
            g_utf8_validate(line, -1, nullptr) ? g_strdup(line) : g_strescape(line, nullptr);
        complain("stdin:%d: %s: %s; nothing changed", a.line_number, shown, p.c_str());
      }
      // After quit the rest is not read.
      if (!g_main_loop_is_running(a.loop)) return G_SOURCE_CONTINUE;
      continue;
    }
    // A read error is reported and then treated as the end of input.
    if (status == G_IO_STATUS_ERROR)
      complain("reading stdin: %s", error ? error->message : "unknown error");
    // End of input: the services go on unless asked to end with it.
    a.input_watch = 0;
    // With input_watch already 0 this only lets go of the channel. Returning G_SOURCE_REMOVE
    // removes the watch, which must not be removed twice.
    stop_input(a);
    if (a.exit_on_eof) {
      say("end of input");
      g_main_loop_quit(a.loop);
    }
    return G_SOURCE_REMOVE;
  }
}

}  // namespace

namespace {
FILE *say_stream = stdout;
}  // namespace

// Redirects say only; complain goes to stderr whatever is set here.
void say_on(FILE *stream) {
  say_stream = stream;
}

void say(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(say_stream, fmt, args);
  va_end(args);
  std::fputc('\n', say_stream);
  // Flushed line by line, so that a program reading through a pipe sees each answer, such as the
  // ready line, at once.
  std::fflush(say_stream);
}

void complain(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_autofree char *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  g_printerr("casing-sim: %s\n", text);
}

const char *presence(bool present) {
  return present ? "present" : "absent";
}

// Answers, values and modes are set before the names are taken, so a client that sees a service
// appear finds the scenario already in place. Both services are tried even if the first fails; the
// result is the first error, or empty.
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
  svc.set_properties_mode(s.properties_mode);
  std::string failed;
  s.casd.present ? svc.casd_appear() : svc.casd_vanish();
  failed = svc.last_error();
  s.io2d.present ? svc.io2d_appear() : svc.io2d_vanish();
  if (failed.empty()) failed = svc.last_error();
  return failed;
}

std::string help_text() {
  std::string out = "commands (one a line; quote names with spaces):\n";
  for (const command &c : commands) {
    // The longest usage, port's, has 31 characters, so a column of 33 leaves at least two spaces
    // before the text.
    g_autofree char *line = g_strdup_printf("  %-33s%s\n", c.usage, c.what);
    out += line;
  }
  return out;
}

problem run_command(app &a, const std::string &line) {
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
    return "not valid UTF-8";
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) argv = nullptr;
  int argc = 0;
  // Fails on an unclosed quote and also on a line without words, so from here on w has at least
  // one element and w[0] and w.size() - 1 are valid.
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) return error->message;
  const words w(argv, argv + argc);
  std::string rest;
  if (const auto space = line.find_first_of(" \t"); space != std::string::npos) {
    // g_strstrip works in place and returns the pointer it was given, so stripped owns the copy.
    // For num-detectors 'three', rest is 'three' with its quotes.
    g_autofree char *stripped = g_strstrip(g_strdup(line.c_str() + space));
    rest = stripped;
  }
  for (const command &c : commands) {
    if (w[0] != name_of(c)) continue;
    // "detector a" has two words, so one argument, which is below the minimum of 2 and gives the
    // usage text.
    if (w.size() - 1 < c.min_args || w.size() - 1 > c.max_args)
      return std::string("usage: ") + c.usage;
    return c.run(a, w, rest);
  }
  return "unknown command '" + w[0] + "' (try 'help')";
}

void start_input(app &a) {
  a.input = g_io_channel_unix_new(STDIN_FILENO);
  // A null encoding makes the channel pass bytes through unchecked. A line that is not UTF-8 then
  // reaches run_command, which refuses that line alone, instead of becoming a read error that ends
  // the input.
  g_io_channel_set_encoding(a.input, nullptr, nullptr);
  // Without this flag the read loop in on_input would block on an open but idle input and stall
  // the main loop.
  g_io_channel_set_flags(a.input, G_IO_FLAG_NONBLOCK, nullptr);
  a.input_watch = g_io_add_watch(a.input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 on_input, &a);
}

// Resets both fields, so a second call does nothing: on_input calls it at the end of input and
// serve calls it again when it finishes.
void stop_input(app &a) {
  if (a.input_watch) g_source_remove(a.input_watch);
  a.input_watch = 0;
  if (a.input) g_io_channel_unref(a.input);
  a.input = nullptr;
}

}  // namespace casing_sim
