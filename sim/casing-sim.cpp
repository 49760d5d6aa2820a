// SPDX-License-Identifier: MIT
// casing-sim: the simulated casd and io2d as a program. It puts both services
// on a bus from a scenario (options or a key file) and takes commands on
// standard input to change it while a host watches.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "private_bus.h"
#include "scenario.h"
#include "scenario_file.h"
#include "sim_policy.h"
#include "sim_services.h"
#include "spawn_program.h"

namespace {

using namespace casing_sim;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // a bad scenario, no bus, a name the bus refused
constexpr int exit_usage = 2;
constexpr int exit_no_command = 127;  // the command after "--" could not be started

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
    "--private-bus=system makes the bus a device's system bus: every method call and\n"
    "name is denied but what the shipped policy (com.vorn.casing-sim.conf) grants, so\n"
    "only root may serve. Before the ready line casing-sim prints \"as-nobody WORDS\";\n"
    "WORDS followed by a host's command run that host as nobody on that bus.\n"
    "\n"
    "A detector's or port's name may be any UTF-8 text without NUL. In a scenario file's\n"
    "group it is written with \\\\ for a backslash and \\xHH for [, ] and the ASCII control\n"
    "characters, which a group cannot hold; show and the ok lines write names so.\n"
    "NumDetectors must be a value D-Bus can carry (no maybe, no empty tuple, ...).\n"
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
  g_autoptr(GDBusConnection) c = sim::connect_to_bus(address, &error);
  if (!c) {
    complain("cannot connect to the bus at %s: %s", address.c_str(), error->message);
    return false;
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  return true;
}

// --private-bus and its kind.
enum class private_bus_kind {
  none,
  open,    // any peer may own any name
  system,  // deny by default, holes by the shipped policy, as on a device
};

struct options {
  char *address = nullptr;
  private_bus_kind private_bus = private_bus_kind::none;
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
  std::vector<std::string> command;  // what follows "--"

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

gboolean on_private_bus(const char *, const char *value, gpointer data, GError **error) noexcept {
  auto &o = *static_cast<options *>(data);
  if (!value || g_str_equal(value, "open")) {
    o.private_bus = private_bus_kind::open;
  } else if (g_str_equal(value, "system")) {
    o.private_bus = private_bus_kind::system;
  } else {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--private-bus is open or system, not '%s'", value);
    return FALSE;
  }
  return TRUE;
}

// The table GOptionContext fills o from (the callbacks get o as their data).
std::vector<GOptionEntry> option_table(options &o) {
  return {
      {"address", 'a', G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &o.address,
       "D-Bus address of the bus to serve on (default: DBUS_SYSTEM_BUS_ADDRESS)", "ADDRESS"},
      {"private-bus", 'P', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(on_private_bus),
       "Start a private dbus-daemon and serve on it (its address is in the ready line). KIND "
       "open, also when not given, lets any peer own any name; system denies by default, as "
       "the system bus does, with the shipped policy (see below)",
       "KIND"},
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
       port_option_form},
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
}

int usage_error(const char *what) {
  complain("%s\nTry 'casing-sim --help'.", what);
  return exit_usage;
}

// Fills o from the command line. Returns the exit status when the program
// ends here (--help, --version, a bad option), else nothing.
std::optional<int> parse_options(int argc, char **argv, options &o) {
  // What follows "--" is the command to run, not ours to parse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") != 0) continue;
    o.command.assign(argv + i + 1, argv + argc);
    argc = i;
    break;
  }
  const std::vector<GOptionEntry> entries = option_table(o);
  g_autoptr(GOptionContext) context =
      g_option_context_new("[-- COMMAND [ARG...]] - simulated casd and io2d for libvelk-casing");
  GOptionGroup *main_group = g_option_group_new(nullptr, nullptr, nullptr, &o, nullptr);
  g_option_group_add_entries(main_group, entries.data());
  g_option_context_set_main_group(context, main_group);
  g_option_context_set_description(context, (description + help_text()).c_str());
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) return usage_error(error->message);
  if (o.version) {
    std::printf("casing-sim %s\n", VELK_VERSION);
    return exit_ok;
  }
  if (argc > 1) return usage_error(("unexpected argument '" + std::string(argv[1]) + "'").c_str());
  if (o.private_bus != private_bus_kind::none && o.address) {
    complain("--address and --private-bus do not go together");
    return exit_usage;
  }
  if (o.delay_ms < -1 || o.delay_ms > static_cast<int>(max_delay_ms)) {
    complain("--delay must be 0 to %u", max_delay_ms);
    return exit_usage;
  }
  return std::nullopt;
}

bool bad_option(const char *option, const problem &p) {
  complain("%s: %s", option, p.c_str());
  return false;
}

// --detector and --port: the items as parse reads them, instead of the file's.
template <typename T>
bool take_items(char **texts, problem (*parse)(const std::string &, T &), const char *option,
                std::vector<T> &out) {
  if (!texts) return true;
  std::vector<T> items;
  for (char **t = texts; *t; ++t) {
    T item;
    if (auto p = parse(*t, item); !p.empty()) return bad_option(option, p);
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

// Options come on top of the scenario file. Prints what is wrong.
bool apply_options(const options &o, scenario &s) {
  if (!take_items(o.detectors, parse_detector_option, "--detector", s.detectors) ||
      !take_items(o.ports, parse_port_option, "--port", s.ports))
    return false;
  if (o.num_detectors)
    if (auto p = parse_count(o.num_detectors, s.count); !p.empty())
      return bad_option("--num-detectors", p);
  if (o.no_casd) s.casd.present = false;
  if (o.no_io2d) s.io2d.present = false;
  if (o.properties_mode)
    if (auto p = parse_mode(o.properties_mode, s.properties_mode); !p.empty())
      return bad_option("--casd-properties-mode", p);
  if (o.casd_mode)
    if (auto p = parse_mode(o.casd_mode, s.casd.mode); !p.empty())
      return bad_option("--casd-mode", p);
  if (o.io2d_mode)
    if (auto p = parse_mode(o.io2d_mode, s.io2d.mode); !p.empty())
      return bad_option("--io2d-mode", p);
  if (o.delay_ms >= 0) s.casd.delay_ms = s.io2d.delay_ms = static_cast<unsigned>(o.delay_ms);
  if (o.error_message) s.error_message = o.error_message;
  return true;
}

// The scenario file with the options on top; the exit status if it fails.
std::optional<int> initial_scenario(const options &o, scenario &s) {
  if (o.scenario) {
    if (auto p = read_scenario_file(o.scenario, s); !p.empty()) {
      complain("%s", p.c_str());
      return exit_failed;
    }
  }
  if (!apply_options(o, s)) return exit_usage;
  return std::nullopt;
}

// sim::private_bus aborts when it cannot start the daemon; the usual reason
// is said first, as casing-sim says the rest.
bool daemon_found() {
  g_autofree char *daemon = g_find_program_in_path("dbus-daemon");
  if (!daemon) complain("--private-bus: no dbus-daemon in PATH");
  return daemon != nullptr;
}

// The bus to serve on: a private one (started here, into own_bus), the one
// --address names, or the environment's. An empty address: none was given.
std::string bus_address(const options &o, std::unique_ptr<sim::private_bus> &own_bus) {
  if (o.private_bus == private_bus_kind::open) {
    own_bus = std::make_unique<sim::private_bus>();
    return own_bus->address();
  }
  if (o.private_bus == private_bus_kind::system) {
    own_bus = std::make_unique<sim::private_bus>(
        sim::private_bus::like_system{{sim::shipped_policy_name, sim::shipped_policy}});
    return own_bus->address();
  }
  if (o.address) return o.address;
  if (const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS"); env && *env) return env;
  return {};
}

// The words before a host's command that run it as nobody against the bus
// at address, as an unprivileged client of a system service runs.
std::string as_nobody(const std::string &address) {
  const passwd *user = getpwnam("nobody");
  const group *primary = user ? getgrgid(user->pw_gid) : nullptr;
  g_autofree char *quoted = g_shell_quote(address.c_str());
  return std::string("DBUS_SYSTEM_BUS_ADDRESS=") + quoted +
         " setpriv --reuid=nobody --regid=" + (primary ? primary->gr_name : "nogroup") +
         " --clear-groups";
}

// Puts the scenario on the bus and serves it until a signal, quit, the end
// of input (with --exit-on-eof) or the command's end.
int serve(const options &o, scenario initial, const std::string &address, stopper &stop) {
  sim::services svc(address);
  app a;
  a.svc = &svc;
  a.loop = stop.loop;
  a.exit_on_eof = o.exit_on_eof;
  const std::string failed = apply(svc, initial);
  a.current = std::move(initial);
  if (!failed.empty()) {
    complain("%s", failed.c_str());
    if (o.private_bus == private_bus_kind::system && geteuid() != 0)
      complain("the shipped policy lets only root own the services' names");
    return exit_failed;
  }
  if (!a.current.description.empty()) say("scenario %s", a.current.description.c_str());
  if (o.private_bus == private_bus_kind::system) say("as-nobody %s", as_nobody(address).c_str());
  say("ready casd=%s io2d=%s bus=%s", presence(a.current.casd.present),
      presence(a.current.io2d.present), address.c_str());

  const guint journal_tick = o.verbose ? g_timeout_add(100, on_journal_tick, &a) : 0;
  int status = exit_ok;
  bool run = true;
  if (!o.command.empty()) {
    // The command has our standard input.
    run = start_command(o.command, address, stop);
    if (!run) status = exit_no_command;
  } else if (fcntl(STDIN_FILENO, F_GETFD) != -1) {
    start_input(a);
  } else if (a.exit_on_eof) {
    run = false;
  }
  if (run) g_main_loop_run(stop.loop);
  if (!o.command.empty() && run) status = stop.child_status;
  stop_input(a);
  if (journal_tick) {
    on_journal_tick(&a);
    g_source_remove(journal_tick);
  }
  say("stopped");
  return status;
}

int run(const options &o) {
  scenario initial;
  if (auto failed = initial_scenario(o, initial)) return *failed;
  if (o.private_bus != private_bus_kind::none && !daemon_found()) return exit_failed;

  // Replies to a reader that has gone must not end the services.
  signal(SIGPIPE, SIG_IGN);
  if (!o.command.empty()) say_on(stderr);

  // From here on a signal ends us through the main loop, so that the private
  // bus and its folder are cleaned up.
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  stopper stop{loop};
  signal_watch watches[] = {{&stop, SIGINT}, {&stop, SIGTERM}, {&stop, SIGHUP}};
  std::vector<guint> signal_sources;
  for (auto &w : watches) signal_sources.push_back(g_unix_signal_add(w.signum, on_signal, &w));

  std::unique_ptr<sim::private_bus> own_bus;
  const std::string address = bus_address(o, own_bus);
  int status = exit_ok;
  if (address.empty()) {
    complain("no bus: give --address or --private-bus, or set DBUS_SYSTEM_BUS_ADDRESS");
    status = exit_usage;
  } else if (!bus_reachable(address)) {
    status = exit_failed;
  } else {
    status = serve(o, std::move(initial), address, stop);
  }
  for (guint id : signal_sources) g_source_remove(id);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  options o;
  if (auto done = parse_options(argc, argv, o)) return *done;
  return run(o);
}
