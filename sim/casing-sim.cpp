// SPDX-License-Identifier: MIT
// casing-sim: the simulated casd and io2d as a program. It puts both services
// on a bus from a scenario (options or a key file) and takes commands on
// standard input to change it while a host watches.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "private_bus.h"
#include "scenario.h"
#include "scenario_file.h"
#include "sim_services.h"
#include "spawn_program.h"

namespace {

using namespace casing_sim;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // a bad scenario, no bus, a name the bus refused
constexpr int exit_usage = 2;

constexpr const char description[] =
    "With no scenario and no options, casing-sim owns both names at once: casd with no\n"
    "detectors (NumDetectors 0) and io2d with no ports, both answering normally and at\n"
    "once (error replies, when asked for, say \"Simulated failure\").\n"
    "\n"
    "-- COMMAND [ARG...] runs COMMAND with DBUS_SYSTEM_BUS_ADDRESS set to the bus served,\n"
    "once the services are up, and ends when it ends, with its exit status (128+N if\n"
    "signal N ended it; 127 if it cannot be started). COMMAND gets standard input and\n"
    "output; casing-sim's own lines go to stderr and it takes no commands. SIGINT,\n"
    "SIGTERM and SIGHUP are passed on to it.\n"
    "\n"
    "Exit status: 0, or 1 for a bad scenario file, no bus or a name the bus refused,\n"
    "2 for a bad option.\n"
    "\n";

// What ends the main loop: a signal, or the command's end.
struct stopper {
  GMainLoop *loop = nullptr;
  GSubprocess *child = nullptr;  // the command while it runs (owned)
  int child_status = 0;          // once it has ended: as the shell reports it
};

struct signal_watch {
  stopper *stop;
  int signum;
};

gboolean on_signal(gpointer data) noexcept {
  auto *w = static_cast<signal_watch *>(data);
  // The command decides how to end; its end ends us.
  if (w->stop->child)
    g_subprocess_send_signal(w->stop->child, w->signum);
  else
    g_main_loop_quit(w->stop->loop);
  return G_SOURCE_CONTINUE;
}

void on_child_exit(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto *stop = static_cast<stopper *>(data);
  // Uncancelled, the wait ends only when the command has.
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
  stop->child_status = sim::exit_status(stop->child);
  g_clear_object(&stop->child);
  g_main_loop_quit(stop->loop);
}

// Starts the command on the bus at address; prints why not and returns false.
bool start_command(const std::vector<std::string> &command, const std::string &address,
                   stopper &stop) {
  g_autoptr(GError) error = nullptr;
  stop.child = sim::spawn(command, {{"DBUS_SYSTEM_BUS_ADDRESS", address}},
                          G_SUBPROCESS_FLAGS_STDIN_INHERIT, &error);
  if (!stop.child) {
    g_printerr("casing-sim: %s\n", error->message);
    return false;
  }
  g_subprocess_wait_async(stop.child, nullptr, on_child_exit, &stop);
  return true;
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
  char *properties_mode = nullptr;
  char *io2d_mode = nullptr;
  int delay_ms = -1;
  char *error_message = nullptr;
  gboolean exit_on_eof = FALSE;
  gboolean verbose = FALSE;
  gboolean version = FALSE;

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
    g_free(properties_mode);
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
      if (auto p = parse_detector_option(*d, det); !p.empty()) return bad("--detector", p);
      s.detectors.push_back(std::move(det));
    }
  }
  if (o.ports) {
    s.ports.clear();
    for (char **d = o.ports; *d; ++d) {
      sim::port port;
      if (auto p = parse_port_option(*d, port); !p.empty()) return bad("--port", p);
      s.ports.push_back(std::move(port));
    }
  }
  if (o.num_detectors)
    if (auto p = parse_count(o.num_detectors, s.count); !p.empty())
      return bad("--num-detectors", p);
  if (o.no_casd) s.casd.present = false;
  if (o.no_io2d) s.io2d.present = false;
  if (o.properties_mode)
    if (auto p = parse_mode(o.properties_mode, s.properties_mode); !p.empty())
      return bad("--casd-properties-mode", p);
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
  setlocale(LC_ALL, "");
  // What follows "--" is the command to run, not ours to parse.
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") != 0) continue;
    command.assign(argv + i + 1, argv + argc);
    argc = i;
    break;
  }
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
      {"casd-properties-mode", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.properties_mode,
       "How casd answers Properties Get and GetAll (GetAll fills a client's property cache): "
       "normal, error, wrong-type, hang",
       "MODE"},
      {"io2d-mode", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.io2d_mode,
       "How io2d answers GetPortProps: normal, error, wrong-type, hang", "MODE"},
      {"delay", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &o.delay_ms,
       "Delay every reply of both services by MS (0 to 3600000)", "MS"},
      {"error-message", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.error_message,
       "Message of the error replies", "TEXT"},
      {"exit-on-eof", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.exit_on_eof,
       "End when standard input ends (by default the services stay up)", nullptr},
      {"verbose", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.verbose,
       "Print what the services see and do on stderr", nullptr},
      {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &o.version, "Print the version and end",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context =
      g_option_context_new("[-- COMMAND [ARG...]] - simulated casd and io2d for libvelk-casing");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_set_description(context, (description + help_text()).c_str());
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("casing-sim: %s\nTry 'casing-sim --help'.\n", error->message);
    return exit_usage;
  }
  if (o.version) {
    std::printf("casing-sim %s\n", VELK_VERSION);
    return exit_ok;
  }
  if (argc > 1) {
    g_printerr("casing-sim: unexpected argument '%s'\nTry 'casing-sim --help'.\n", argv[1]);
    return exit_usage;
  }
  if (o.private_bus && o.address) {
    g_printerr("casing-sim: --address and --private-bus do not go together\n");
    return exit_usage;
  }
  if (o.delay_ms < -1 || o.delay_ms > static_cast<int>(max_delay_ms)) {
    g_printerr("casing-sim: --delay must be 0 to %u\n", max_delay_ms);
    return exit_usage;
  }

  scenario initial;
  if (o.scenario) {
    if (auto p = read_scenario_file(o.scenario, initial); !p.empty()) {
      g_printerr("casing-sim: %s\n", p.c_str());
      return exit_failed;
    }
  }
  if (!apply_options(o, initial)) return exit_usage;

  // Replies to a reader that has gone must not end the services.
  signal(SIGPIPE, SIG_IGN);
  if (!command.empty()) say_on(stderr);

  // From here on a signal ends us through the main loop, so that the private
  // bus and its folder are cleaned up.
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  stopper stop{loop};
  signal_watch watches[] = {{&stop, SIGINT}, {&stop, SIGTERM}, {&stop, SIGHUP}};
  std::vector<guint> signal_sources;
  for (auto &w : watches) signal_sources.push_back(g_unix_signal_add(w.signum, on_signal, &w));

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
  int status = exit_ok;
  if (!bus_reachable(address)) status = exit_failed;
  if (status == exit_ok) {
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

      guint journal_tick = o.verbose ? g_timeout_add(100, on_journal_tick, &a) : 0;
      bool run = true;
      if (!command.empty()) {
        // The command has our standard input.
        run = start_command(command, address, stop);
        if (!run) status = 127;
      } else if (fcntl(STDIN_FILENO, F_GETFD) != -1) {
        start_input(a);
      } else if (a.exit_on_eof) {
        run = false;
      }
      if (run) g_main_loop_run(loop);
      if (!command.empty() && run) status = stop.child_status;
      stop_input(a);
      if (journal_tick) {
        on_journal_tick(&a);
        g_source_remove(journal_tick);
      }
      say("stopped");
    }
  }
  for (guint id : signal_sources) g_source_remove(id);
  return status;
}
