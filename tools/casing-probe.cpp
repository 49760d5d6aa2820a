// SPDX-License-Identifier: MIT
// casing-probe: a host for libvelk-casing. It loads the plugin the way a
// real host does, keeps to the plugin's calling contract (slot 0 from the
// main thread, whose main context it then iterates; every result freed with
// free()), and prints what the plugin answers: once, as JSON, or as a stream
// of changes. It watches the services' names itself on the plugin's
// connection, and reads the plugin's syslog lines (probe-syslog.c).
//
// Like any host that must outlive the system bus, it takes the shared
// system-bus connection before slot 0 and turns off its exit-on-close, which
// would otherwise raise SIGTERM in the process when the bus goes away.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "contract.h"
#include "probe-end.h"
#include "probe-host.h"
#include "probe-json.h"
#include "probe-services.h"
#include "probe-text.h"
#include "probe-watch.h"
#include "velk-casing.h"

// In probe-syslog.c: whether the plugin's syslog calls bind to ours.
extern "C" int casing_probe_log_bound(void) noexcept;

namespace {

using namespace probe;

// What --services prints of each reply's arrays, without --full.
constexpr std::size_t items_shown = 20;

constexpr int slot_count = 7;
constexpr int reserved_slot = 6;

// Where the plugin lies relative to this executable, installed and in the
// build tree (set by the build).
#ifndef VELK_PROBE_INSTALLED_PLUGIN
#error "VELK_PROBE_INSTALLED_PLUGIN must be defined by the build"
#endif
#ifndef VELK_PROBE_BUILD_PLUGIN
#error "VELK_PROBE_BUILD_PLUGIN must be defined by the build"
#endif
#ifndef VELK_PROBE_VERSION
#error "VELK_PROBE_VERSION must be defined by the build"
#endif

struct options {
  std::string plugin;
  int settle_ms = 2000;
  int timeout_ms = 1000;
  bool json = false;
  bool watch = false;
  int interval_ms = 500;
  bool log = false;
  bool services = false;
  bool full = false;
};

// The installed layout first; then, in the build tree's probe only (the
// installed one is built with an empty VELK_PROBE_BUILD_PLUGIN), the plugin
// built beside it.
std::string default_plugin() {
  g_autoptr(GError) error = nullptr;
  g_autofree char *exe = g_file_read_link("/proc/self/exe", &error);
  if (!exe) return VELK_PROBE_INSTALLED_PLUGIN;
  g_autofree char *dir = g_path_get_dirname(exe);
  g_autofree char *installed = g_canonicalize_filename(VELK_PROBE_INSTALLED_PLUGIN, dir);
  if (g_file_test(installed, G_FILE_TEST_EXISTS) || !*VELK_PROBE_BUILD_PLUGIN) return installed;
  g_autofree char *built = g_canonicalize_filename(VELK_PROBE_BUILD_PLUGIN, dir);
  if (g_file_test(built, G_FILE_TEST_EXISTS)) return built;
  return installed;
}

// ------------------------------------------------------------------ options

int usage_error(const std::string &message) {
  complain("%s\nTry 'casing-probe --help'.", message.c_str());
  return exit_usage;
}

// Fills opt from the command line. Returns the exit code when the probe is
// to end here (--version, a usage error), nothing when it is to run.
std::optional<int> parse_options(int argc, char **argv, options &opt) {
  const std::string fallback = default_plugin();
  g_autofree char *plugin_help =
      g_strdup_printf("The plugin to load (default: %s)", fallback.c_str());
  g_autofree char *plugin = nullptr;
  gboolean json = FALSE, watch = FALSE, log = FALSE, services = FALSE, full = FALSE;
  gboolean version = FALSE;
  int interval_ms = -1;  // -1: not given
  const GOptionEntry entries[] = {
      {"plugin", 'p', G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &plugin, plugin_help, "PATH"},
      {"settle", 's', G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &opt.settle_ms,
       "Wait at most MS for the plugin's service links before asking (default 2000)", "MS"},
      {"timeout", 't', G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &opt.timeout_ms,
       "Bus timeout handed to the plugin, -1 for GIO's default (default 1000)", "MS"},
      {"json", 'j', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &json,
       "Print one JSON document with the raw result codes", nullptr},
      {"watch", 'w', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &watch,
       "Keep asking and print a line per change until SIGINT or SIGTERM", nullptr},
      {"interval", 'i', G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &interval_ms,
       "With --watch: ask every MS (default 500)", "MS"},
      {"log", 'l', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &log,
       "Also print the plugin's syslog lines (on stderr; with --watch, in the stream)", nullptr},
      {"services", 'S', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &services,
       "Also ask casd and io2d directly, beside the plugin: owner, GetAll, NumDetectors, each "
       "call's reply or error, and its time (each call bounded by --timeout); flags a "
       "NumDetectors that differs from the pairs GetDetectorStates returns. Of each reply it "
       "prints the count of its items and the first 20 of each array",
       nullptr},
      {"full", 'F', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &full,
       "With --services: print every item of each reply", nullptr},
      {"version", 'V', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version,
       "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- ask libvelk-casing what it sees");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_set_description(
      context,
      "Exit status: 0 records or a clean answer (also a watch ended by SIGINT or\n"
      "SIGTERM), 1 no data (no service link, a failed read, out of memory, no\n"
      "system bus or its connection lost), 2 a usage error or a plugin that\n"
      "cannot be loaded, 3 the output could not be written (a full disk, a pipe\n"
      "whose reader has gone; a line on stderr says why). SIGINT and SIGTERM end\n"
      "the probe within a second, whatever the plugin or the bus is doing: a\n"
      "single run by that signal, a watch with its last line. The plugin reads\n"
      "the system bus, or DBUS_SYSTEM_BUS_ADDRESS.\n"
      "\n"
      "Names and texts that a service sends are shown with control, format and\n"
      "invisible characters escaped (\\xHH for each byte, as U+202E shows as\n"
      "\\xe2\\x80\\xae); the JSON writes them as \\u escapes. In --services --json,\n"
      "each value is JSON whatever its D-Bus type: integers beyond +-2^53 and\n"
      "doubles that are not finite (\"nan\", \"inf\", \"-inf\") as strings, a\n"
      "variant as {\"type\", \"value\"}, containers as arrays; \"items\" counts the\n"
      "reply's array and \"truncated\" tells whether arrays were cut.\n");
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) return usage_error(error->message);
  if (argc > 1)
    return usage_error(std::string("unexpected argument '") + argv[1] + "'; options only");
  if (version) {
    std::printf("casing-probe %s\n", VELK_PROBE_VERSION);
    return exit_ok;
  }
  opt.plugin = plugin ? plugin : fallback;
  opt.json = json;
  opt.watch = watch;
  opt.log = log;
  opt.services = services;
  opt.full = full;
  if (opt.settle_ms < 0) return usage_error("--settle must be 0 or more");
  if (opt.timeout_ms < -1) return usage_error("--timeout must be -1 or more");
  if (interval_ms != -1 && !opt.watch) return usage_error("--interval needs --watch");
  if (interval_ms != -1) opt.interval_ms = interval_ms;
  if (opt.interval_ms < 1) return usage_error("--interval must be 1 or more");
  if (opt.json && opt.watch) return usage_error("--json and --watch do not go together");
  if (opt.services && opt.watch) return usage_error("--services and --watch do not go together");
  if (opt.full && !opt.services) return usage_error("--full needs --services");
  return std::nullopt;
}

// ------------------------------------------------------------------ loading

struct loaded_plugin {
  void *handle = nullptr;
  const casing_plugin_api *api = nullptr;
};

// Prints why the plugin cannot be used and returns false.
bool load(const std::string &path, loaded_plugin &out) {
  if (path.empty()) {
    complain("--plugin: the path is empty; give the plugin's file");
    return false;
  }
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    complain("cannot load plugin %s: %s", path.c_str(), dlerror());
    if (path.find('/') == std::string::npos)
      complain(
          "a name without '/' is looked up in the library search path, not in the current "
          "directory; for a file here give ./%s",
          path.c_str());
    return false;
  }
  dlerror();
  void *table = dlsym(handle, CASING_PLUGIN_API_SYMBOL);
  if (!table) {
    const char *why = dlerror();
    complain("%s is not a casing plugin: %s", path.c_str(), why ? why : "plugin_api is null");
    dlclose(handle);
    return false;
  }
  // The table is seven function pointers; look at them as such before
  // trusting the typed view.
  const auto *slots = static_cast<void (*const *)(void)>(table);
  for (int i = 0; i < slot_count; ++i) {
    const bool is_null = slots[i] == nullptr;
    if (i == reserved_slot && !is_null) {
      complain("%s: plugin_api slot %d is not null", path.c_str(), i);
      dlclose(handle);
      return false;
    }
    if (i != reserved_slot && is_null) {
      complain("%s: plugin_api slot %d is null", path.c_str(), i);
      dlclose(handle);
      return false;
    }
  }
  out.handle = handle;
  out.api = static_cast<const casing_plugin_api *>(table);
  return true;
}

// ------------------------------------------------------------------ output

const char *bus_key(const host &h) {
  if (!h.bus && !h.bus_lost) return "unreachable";
  return h.bus_lost ? "lost" : "connected";
}

std::string bus_message(const host &h) {
  if (h.bus_lost) return bus_lost_text;
  if (!h.bus) return "no system bus: " + h.no_bus;
  return {};
}

void print_table(const std::string &path, bool settled, int settle_ms, const host &h,
                 const snapshot &s) {
  std::printf("plugin   %s\n", path.c_str());
  if (!bus_message(h).empty()) std::printf("bus      %s\n", bus_message(h).c_str());
  if (settled)
    std::printf("settled  yes\n");
  else
    std::printf("settled  no (not ready after %d ms)\n", settle_ms);
  if (h.bus) {
    std::printf("casd     %s\n", link_text(h.casd.state));
    std::printf("io2d     %s\n", link_text(h.io2d.state));
  }
  std::printf("types    0x%08x (%s)\n", s.types, types_text(s.types));
  std::printf("items    %d\n", s.items);
  std::printf("result   %d (%s)\n", s.result, result_text(s.result).c_str());
  if (s.records.empty()) return;
  std::vector<std::string> names;
  int width = 4;
  for (const auto &r : s.records) {
    names.push_back(shown(r.name));
    width = std::max(width, columns(names.back()));
  }
  std::printf("\n  index  %s  state\n", padded("name", width).c_str());
  for (std::size_t i = 0; i < s.records.size(); ++i)
    std::printf("  %5d  %s  %s\n", s.records[i].index, padded(names[i], width).c_str(),
                s.records[i].state ? "true" : "false");
}

void print_json(const std::string &path, bool settled, const host &h, const snapshot &s,
                const std::vector<service_report> *direct, std::size_t limit) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_append(b, "plugin", path.c_str());
  json_append(b, "bus", bus_key(h));
  const std::string message = bus_message(h);
  json_append(b, "bus_message", message.empty() ? nullptr : message.c_str());
  json_append_bool(b, "settled", settled);
  json_builder_set_member_name(b, "services");
  json_builder_begin_object(b);
  json_append(b, "casd", h.bus ? link_key(h.casd.state) : "unknown");
  json_append(b, "io2d", h.bus ? link_key(h.io2d.state) : "unknown");
  json_builder_end_object(b);
  json_append_int(b, "types", s.types);
  json_append_bool(b, "casing_supported", s.types == CASING_TYPE);
  json_append_bool(b, "not_ready", s.types == TYPES_NOT_READY);
  json_append_int(b, "items", s.items);
  json_append_int(b, "result", s.result);
  json_append(b, "status", status_name(s));
  json_builder_set_member_name(b, "records");
  json_builder_begin_array(b);
  for (const auto &r : s.records) {
    json_builder_begin_object(b);
    json_append_int(b, "index", r.index);
    json_append(b, "name", r.name.c_str());
    json_append_bool(b, "state", r.state);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  if (direct && direct->empty()) {
    json_append(b, "direct", nullptr);  // not asked: no bus to ask on
  } else if (direct) {
    add_services_json(b, *direct, limit);
  }
  json_builder_end_object(b);
  g_autofree char *text = json_text(b);
  std::printf("%s\n", text);
}

// ------------------------------------------------------------------ the actions

// Settles, asks once, asks the services too when told to, and prints it all.
int probe_once(host &h, const options &opt) {
  const bool never = false;
  const bool settled = settle(h, opt.settle_ms, never);
  const snapshot s = ask(h.api, h.timeout_ms);
  const std::size_t limit = opt.full ? SIZE_MAX : items_shown;
  std::vector<service_report> direct;
  if (opt.services && h.bus) {
    direct.push_back(ask_casd(h.bus, h.casd.owner, h.timeout_ms));
    direct.push_back(ask_io2d(h.bus, h.io2d.owner, h.timeout_ms));
  }
  drain(nullptr);  // a closed bus reports itself in this context
  read_plugin_log(h);
  if (h.bus && g_dbus_connection_is_closed(h.bus)) h.bus_lost = true;
  if (opt.json) {
    print_json(opt.plugin, settled, h, s, opt.services ? &direct : nullptr, limit);
  } else {
    print_table(opt.plugin, settled, opt.settle_ms, h, s);
    if (!direct.empty())
      print_services(direct, limit);
    else if (opt.services)
      std::printf("\ndirect   not asked: no system bus\n");
    else if (s.result == CASING_NO_DATA && h.any_up())
      // Up but no data: a refused or failed call that the plugin may not log.
      std::printf(
          "\nnext     casing-probe --services: asks casd and io2d themselves, and shows "
          "what they answer or what the bus refuses\n");
  }
  claim_end();  // the answer is out: a signal no longer cuts it short
  return h.bus && !h.bus_lost ? exit_code(s) : exit_no_data;
}

// Loads the plugin, attaches, runs the action, and detaches again.
int run(const options &opt) {
  loaded_plugin plugin;
  if (!load(opt.plugin, plugin)) return exit_usage;
  host h;
  init_host(h, plugin.api);
  h.timeout_ms = opt.timeout_ms;
  h.print_log = opt.log;
  h.watching = opt.watch;
  h.log_bound = casing_probe_log_bound() != 0;
  if (!h.log_bound && opt.log)
    complain("the plugin's syslog calls do not reach the probe; no log lines");

  take_bus(h);
  attach(h);
  const int status = opt.watch ? watch(h, opt.settle_ms, opt.interval_ms) : probe_once(h, opt);
  detach(h);
  drop_bus(h);
  dlclose(plugin.handle);
  return status;
}

}  // namespace

// Called by the syslog hook with each of the plugin's lines.
extern "C" void casing_probe_plugin_log(int priority, const char *text) noexcept {
  push_plugin_log(priority, text);
}

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  check_output_at_exit();
  options opt;
  if (const std::optional<int> done = parse_options(argc, argv, opt)) return *done;
  start_guard(opt.watch);
  return run(opt);
}
