// casing-sim: the simulated casd and io2d as a program. It puts both services
// on a bus from a scenario (options or a key file) and takes commands on
// standard input to change it while a host watches.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "commands.h"
#include "private_bus.h"
#include "scenario.h"
#include "scenario_file.h"
#include "sim_services.h"

namespace {

using namespace casing_sim;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // a bad scenario, no bus, a name the bus refused
constexpr int exit_usage = 2;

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
  g_option_context_set_description(context, help_text().c_str());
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
  if (o.scenario) {
    if (auto p = read_scenario_file(o.scenario, initial); !p.empty()) {
      g_printerr("casing-sim: %s\n", p.c_str());
      return exit_failed;
    }
  }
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
        start_input(a);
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
