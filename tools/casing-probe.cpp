// casing-probe: a host for libvelk-casing. It loads the plugin the way a
// real host does, keeps to the plugin's calling contract (slot 0 from the
// main thread, whose main context it then iterates; every result freed with
// free()), and prints what the plugin answers: once, as JSON, or as a stream
// of changes. It also reads the plugin's syslog lines (probe-syslog.c), which
// are the plugin's own account of its service links.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "velk-casing.h"

namespace {

// Exit codes.
constexpr int exit_ok = 0;       // records, or a clean answer (no casing item)
constexpr int exit_no_data = 1;  // -1, -2, another negative count, TYPES_NOT_READY
constexpr int exit_usage = 2;    // bad options, or a plugin that cannot be loaded

constexpr int slot_count = 7;
constexpr int reserved_slot = 6;

constexpr const char *casd_bus_name = velk::contract::casd.bus_name;
constexpr const char *io2d_bus_name = velk::contract::io2d.bus_name;

// Where the plugin lies relative to this executable, installed and in the
// build tree (set by the build).
#ifndef VELK_PROBE_INSTALLED_PLUGIN
#error "VELK_PROBE_INSTALLED_PLUGIN must be defined by the build"
#endif
#ifndef VELK_PROBE_BUILD_PLUGIN
#error "VELK_PROBE_BUILD_PLUGIN must be defined by the build"
#endif

struct options {
  char *plugin = nullptr;  // owned by GOption's caller: freed in main
  int settle_ms = 2000;
  int timeout_ms = 1000;
  gboolean json = FALSE;
  gboolean watch = FALSE;
  int interval_ms = -1;  // -1: not given
  gboolean log = FALSE;
};

// ------------------------------------------------------------------ plugin log

struct log_entry {
  gint64 when_us;  // wall clock
  int priority;
  std::string text;
};

// Filled by casing_probe_plugin_log in whatever thread the plugin logs from
// (here always the main thread, but the plugin allows any); drained by main.
G_LOCK_DEFINE_STATIC(plugin_log);
std::vector<log_entry> plugin_log_lines;  // guarded by plugin_log

std::vector<log_entry> take_plugin_log() {
  G_LOCK(plugin_log);
  std::vector<log_entry> out = std::move(plugin_log_lines);
  plugin_log_lines.clear();
  G_UNLOCK(plugin_log);
  return out;
}

const char *level_name(int priority) {
  static const char *const names[] = {"LOG_EMERG",   "LOG_ALERT",  "LOG_CRIT", "LOG_ERR",
                                      "LOG_WARNING", "LOG_NOTICE", "LOG_INFO", "LOG_DEBUG"};
  return names[priority & LOG_PRIMASK];
}

// How a link stands, as the plugin's presence lines tell it.
enum class link_state { unreported, up, no_proxy, absent, gone };

const char *link_text(link_state s) {
  switch (s) {
    case link_state::unreported:
      return "not reported";
    case link_state::up:
      return "up";
    case link_state::no_proxy:
      return "appeared, no proxy";
    case link_state::absent:
      return "absent";
    case link_state::gone:
      return "gone";
  }
  return "?";
}

struct link_view {
  link_state casd = link_state::unreported;
  link_state io2d = link_state::unreported;
  link_state *last_appeared = nullptr;  // the proxy error line names no service

  bool both_reported() const {
    return casd != link_state::unreported && io2d != link_state::unreported;
  }
};

// Reads one of the plugin's lines into view; returns a description of the
// link change it reports, or "" for any other line.
std::string follow(link_view &view, const std::string &text) {
  auto which = [&view](const std::string &name, const char **label) -> link_state * {
    if (name == casd_bus_name) {
      *label = "casd";
      return &view.casd;
    }
    if (name == io2d_bus_name) {
      *label = "io2d";
      return &view.io2d;
    }
    return nullptr;
  };
  auto after = [&text](const char *prefix) -> const char * {
    return g_str_has_prefix(text.c_str(), prefix) ? text.c_str() + std::strlen(prefix) : nullptr;
  };
  const char *label = nullptr;
  if (const char *rest = after("libvelk-casing: Name ")) {
    const std::string tail = rest;
    const std::string suffix = " appeared";
    if (tail.size() > suffix.size() && tail.ends_with(suffix)) {
      if (link_state *l = which(tail.substr(0, tail.size() - suffix.size()), &label)) {
        *l = link_state::up;
        view.last_appeared = l;
        return std::string("service ") + label + " up";
      }
    }
  } else if (const char *error = after("libvelk-casing, Error when setting up DBus proxy: ")) {
    if (view.last_appeared) {
      *view.last_appeared = link_state::no_proxy;
      label = view.last_appeared == &view.casd ? "casd" : "io2d";
      return std::string("service ") + label + " appeared, but the plugin has no proxy: " + error;
    }
  } else if (const char *name = after("libvelk-casing, Lost name: ")) {
    if (link_state *l = which(name, &label)) {
      *l = link_state::gone;
      return std::string("service ") + label + " gone";
    }
  } else if (const char *name2 = after("libvelk-casing: No name: ")) {
    if (link_state *l = which(name2, &label)) {
      *l = link_state::absent;
      return std::string("service ") + label + " absent";
    }
  }
  return {};
}

// What the plugin answered to one round of slots 2, 3 and 5.
struct record {
  int32_t index;
  std::string name;
  bool state;
};

struct snapshot {
  uint32_t types = 0;
  int items = 0;
  int result = 0;
  std::vector<record> records;
};

// The installed layout first, so an installed probe never picks up a build
// tree; then the plugin built beside this executable.
std::string default_plugin() {
  g_autoptr(GError) error = nullptr;
  g_autofree char *exe = g_file_read_link("/proc/self/exe", &error);
  if (!exe) return VELK_PROBE_INSTALLED_PLUGIN;
  g_autofree char *dir = g_path_get_dirname(exe);
  g_autofree char *installed = g_canonicalize_filename(VELK_PROBE_INSTALLED_PLUGIN, dir);
  if (g_file_test(installed, G_FILE_TEST_EXISTS)) return installed;
  g_autofree char *built = g_canonicalize_filename(VELK_PROBE_BUILD_PLUGIN, dir);
  if (g_file_test(built, G_FILE_TEST_EXISTS)) return built;
  return installed;
}

const char *types_text(uint32_t types) {
  if (types == TYPES_NOT_READY) return "not ready: no service link up";
  if (types == CASING_TYPE) return "casing";
  if (types == 0) return "none";
  return "unknown bits";
}

std::string result_text(int result) {
  if (result > 0) return result == 1 ? "1 record" : std::to_string(result) + " records";
  switch (result) {
    case CASING_NONE:
      return "no casing item";
    case CASING_NO_DATA:
      return "no data";
    case CASING_NO_MEMORY:
      return "out of memory";
    default:
      return "detector count " + std::to_string(result) + " reported by casd";
  }
}

const char *status_name(const snapshot &s) {
  if (s.result > 0) return "records";
  if (s.types == TYPES_NOT_READY) return "not-ready";
  switch (s.result) {
    case CASING_NONE:
      return "none";
    case CASING_NO_DATA:
      return "no-data";
    case CASING_NO_MEMORY:
      return "no-memory";
    default:
      return "detector-count";
  }
}

int exit_code(const snapshot &s) {
  if (s.result > 0) return exit_ok;
  if (s.types == TYPES_NOT_READY || s.result < 0) return exit_no_data;
  return exit_ok;
}

// Slots 2, 3 and 5, in that order; a positive result of slot 5 is copied and
// released at once, every name and then the block, with free().
snapshot ask(const casing_plugin_api *api, int timeout_ms) {
  snapshot s;
  s.types = api->get_supported_types(timeout_ms);
  s.items = api->get_nr_of_items(CASING_TYPE, timeout_ms);
  casing_value *values = nullptr;
  s.result = api->get_values(CASING_TYPE, &values, timeout_ms);
  if (s.result > 0) {
    s.records.reserve(static_cast<std::size_t>(s.result));
    for (int i = 0; i < s.result; ++i) {
      s.records.push_back({values[i].index, values[i].name ? values[i].name : "", values[i].state});
      free(values[i].name);
    }
    free(values);
  }
  return s;
}

// ------------------------------------------------------------------ loading

struct loaded_plugin {
  void *handle = nullptr;
  const casing_plugin_api *api = nullptr;
};

// Prints why the plugin cannot be used and returns false.
bool load(const std::string &path, loaded_plugin &out) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    g_printerr("casing-probe: cannot load plugin %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  dlerror();
  void *table = dlsym(handle, CASING_PLUGIN_API_SYMBOL);
  if (!table) {
    const char *why = dlerror();
    g_printerr("casing-probe: %s is not a casing plugin: %s\n", path.c_str(),
               why ? why : "plugin_api is null");
    dlclose(handle);
    return false;
  }
  // The table is seven function pointers; look at them as such before
  // trusting the typed view.
  const auto *slots = static_cast<void (*const *)(void)>(table);
  for (int i = 0; i < slot_count; ++i) {
    const bool is_null = slots[i] == nullptr;
    if (i == reserved_slot && !is_null) {
      g_printerr("casing-probe: %s: plugin_api slot %d is not null\n", path.c_str(), i);
      dlclose(handle);
      return false;
    }
    if (i != reserved_slot && is_null) {
      g_printerr("casing-probe: %s: plugin_api slot %d is null\n", path.c_str(), i);
      dlclose(handle);
      return false;
    }
  }
  out.handle = handle;
  out.api = static_cast<const casing_plugin_api *>(table);
  return true;
}

// ------------------------------------------------------------------ the host

// The probe's own state around the plugin: what it has seen of the plugin's
// log, and how it prints it. Main thread only.
struct host {
  const casing_plugin_api *api;
  int timeout_ms;
  bool log_hooked;  // the plugin's syslog calls come to us
  bool print_log;   // --log
  bool watching;    // lines go to stdout with a time stamp
  link_view links;
};

void stamped(gint64 when_us, const std::string &text) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_local(when_us / G_USEC_PER_SEC);
  g_autofree char *stamp = g_date_time_format(t, "%H:%M:%S");
  std::printf("%s.%03d %s\n", stamp, static_cast<int>(when_us % G_USEC_PER_SEC / 1000),
              text.c_str());
  std::fflush(stdout);
}

void say(const std::string &text) {
  stamped(g_get_real_time(), text);
}

// Takes what the plugin has logged since the last call: follows its links
// and prints the lines as asked.
void read_plugin_log(host &h) {
  for (const log_entry &e : take_plugin_log()) {
    const std::string change = follow(h.links, e.text);
    if (h.print_log) {
      g_autofree char *line =
          g_strdup_printf("log [%s] %s", level_name(e.priority), e.text.c_str());
      if (h.watching)
        stamped(e.when_us, line);
      else
        g_printerr("casing-probe: %s\n", line);
    }
    if (h.watching && !change.empty()) stamped(e.when_us, change);
  }
}

gboolean set_flag(gpointer flag) noexcept {
  *static_cast<bool *>(flag) = true;
  return G_SOURCE_REMOVE;
}

void on_barrier_reply(GObject *source, GAsyncResult *result, gpointer answered) noexcept {
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  *static_cast<bool *>(answered) = true;
}

// Without the plugin's log: one round trip to the bus daemon on the plugin's
// connection, waited for in the main context. Replies come back in the order
// the calls went out, so the answers to the name-owner queries that the
// plugin's watches had sent are dispatched by then.
void bus_barrier(GMainContext *ctx) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return;
  constexpr int barrier_timeout_ms = 5000;
  bool answered = false;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, barrier_timeout_ms, nullptr, on_barrier_reply,
                         &answered);
  // Bounded by the call's own timeout; the callback writes to answered.
  while (!answered) g_main_context_iteration(ctx, TRUE);
}

// Iterates the main context, in which the plugin's presence handlers run,
// until slot 2 stops answering TYPES_NOT_READY and both links have reported
// their first state (a link may come up while the other's report is still on
// its way), or until settle_ms have passed. Only a dispatch in this context
// can change either, so both are looked at again after each one. Returns
// whether it settled.
bool settle(host &h, int settle_ms, const bool &stop) {
  GMainContext *ctx = g_main_context_default();
  bool expired = false;
  const guint deadline = g_timeout_add(static_cast<guint>(settle_ms), set_flag, &expired);
  bool settled = false;
  for (;;) {
    read_plugin_log(h);
    if ((!h.log_hooked || h.links.both_reported()) &&
        h.api->get_supported_types(h.timeout_ms) != TYPES_NOT_READY) {
      settled = true;
      break;
    }
    if (expired || stop) break;
    g_main_context_iteration(ctx, TRUE);
  }
  if (!expired) g_source_remove(deadline);
  if (settled && !h.log_hooked) bus_barrier(ctx);
  for (int i = 0; i < 100 && g_main_context_pending(ctx); ++i) g_main_context_iteration(ctx, FALSE);
  read_plugin_log(h);
  return settled;
}

// ------------------------------------------------------------------ output

void print_table(const std::string &path, bool settled, int settle_ms, const host &h,
                 const snapshot &s) {
  std::printf("plugin   %s\n", path.c_str());
  if (settled)
    std::printf("settled  yes\n");
  else
    std::printf("settled  no (not ready after %d ms)\n", settle_ms);
  if (h.log_hooked) {
    std::printf("casd     %s\n", link_text(h.links.casd));
    std::printf("io2d     %s\n", link_text(h.links.io2d));
  }
  std::printf("types    0x%08x (%s)\n", s.types, types_text(s.types));
  std::printf("items    %d\n", s.items);
  std::printf("result   %d (%s)\n", s.result, result_text(s.result).c_str());
  if (s.records.empty()) return;
  int width = 4;
  for (const auto &r : s.records) width = std::max(width, static_cast<int>(r.name.size()));
  std::printf("\n  index  %-*s  state\n", width, "name");
  for (const auto &r : s.records)
    std::printf("  %5d  %-*s  %s\n", r.index, width, r.name.c_str(), r.state ? "true" : "false");
}

const char *link_key(link_state s) {
  switch (s) {
    case link_state::unreported:
      return "unreported";
    case link_state::up:
      return "up";
    case link_state::no_proxy:
      return "no-proxy";
    case link_state::absent:
      return "absent";
    case link_state::gone:
      return "gone";
  }
  return "?";
}

void print_json(const std::string &path, bool settled, const host &h, const snapshot &s) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "plugin");
  json_builder_add_string_value(b, path.c_str());
  json_builder_set_member_name(b, "settled");
  json_builder_add_boolean_value(b, settled);
  json_builder_set_member_name(b, "services");
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "casd");
  json_builder_add_string_value(b, h.log_hooked ? link_key(h.links.casd) : "unknown");
  json_builder_set_member_name(b, "io2d");
  json_builder_add_string_value(b, h.log_hooked ? link_key(h.links.io2d) : "unknown");
  json_builder_end_object(b);
  json_builder_set_member_name(b, "types");
  json_builder_add_int_value(b, s.types);
  json_builder_set_member_name(b, "casing_supported");
  json_builder_add_boolean_value(b, s.types == CASING_TYPE);
  json_builder_set_member_name(b, "not_ready");
  json_builder_add_boolean_value(b, s.types == TYPES_NOT_READY);
  json_builder_set_member_name(b, "items");
  json_builder_add_int_value(b, s.items);
  json_builder_set_member_name(b, "result");
  json_builder_add_int_value(b, s.result);
  json_builder_set_member_name(b, "status");
  json_builder_add_string_value(b, status_name(s));
  json_builder_set_member_name(b, "records");
  json_builder_begin_array(b);
  for (const auto &r : s.records) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "index");
    json_builder_add_int_value(b, r.index);
    json_builder_set_member_name(b, "name");
    g_autofree char *name = g_utf8_make_valid(r.name.c_str(), -1);
    json_builder_add_string_value(b, name);
    json_builder_set_member_name(b, "state");
    json_builder_add_boolean_value(b, r.state);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);

  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_pretty(gen, TRUE);
  json_generator_set_root(gen, root);
  g_autofree char *text = json_generator_to_data(gen, nullptr);
  std::printf("%s\n", text);
}

// ------------------------------------------------------------------ watching

struct watcher {
  host &h;
  snapshot last;
  GMainLoop *loop;
  bool stop = false;
  const char *stopped_by = nullptr;
};

const char *yes_no(bool b) {
  return b ? "true" : "false";
}

void say_record(const char *what, const record &r) {
  say("record " + std::to_string(r.index) + " " + r.name + ": " + what + ", state " +
      yes_no(r.state));
}

void report_changes(const snapshot &was, const snapshot &now) {
  if (was.types != now.types) {
    g_autofree char *line =
        g_strdup_printf("types 0x%08x (%s) -> 0x%08x (%s)", was.types, types_text(was.types),
                        now.types, types_text(now.types));
    say(line);
  }
  if (was.items != now.items)
    say("items " + std::to_string(was.items) + " -> " + std::to_string(now.items));
  if (was.result != now.result)
    say("result " + std::to_string(was.result) + " -> " + std::to_string(now.result) + " (" +
        result_text(now.result) + ")");

  const std::size_t common = std::min(was.records.size(), now.records.size());
  for (std::size_t i = 0; i < common; ++i) {
    const record &a = was.records[i], &b = now.records[i];
    if (a.name != b.name || a.index != b.index) {
      say_record("gone", a);
      say_record("new", b);
    } else if (a.state != b.state) {
      say("record " + std::to_string(b.index) + " " + b.name + ": state " + yes_no(a.state) +
          " -> " + yes_no(b.state));
    }
  }
  for (std::size_t i = common; i < was.records.size(); ++i) say_record("gone", was.records[i]);
  for (std::size_t i = common; i < now.records.size(); ++i) say_record("new", now.records[i]);
}

gboolean on_poll(gpointer data) noexcept {
  auto *w = static_cast<watcher *>(data);
  read_plugin_log(w->h);  // presence changes since the last round
  snapshot now = ask(w->h.api, w->h.timeout_ms);
  read_plugin_log(w->h);  // what the reads themselves logged
  report_changes(w->last, now);
  w->last = std::move(now);
  return G_SOURCE_CONTINUE;
}

gboolean on_sigint(gpointer data) noexcept {
  auto *w = static_cast<watcher *>(data);
  w->stop = true;
  w->stopped_by = "SIGINT";
  g_main_loop_quit(w->loop);
  return G_SOURCE_CONTINUE;
}

gboolean on_sigterm(gpointer data) noexcept {
  auto *w = static_cast<watcher *>(data);
  w->stop = true;
  w->stopped_by = "SIGTERM";
  g_main_loop_quit(w->loop);
  return G_SOURCE_CONTINUE;
}

int watch(host &h, const options &opt) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  watcher w{h, {}, loop};
  const guint sigint = g_unix_signal_add(SIGINT, on_sigint, &w);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_sigterm, &w);

  const bool settled = settle(h, opt.settle_ms, w.stop);
  if (!w.stop) {
    w.last = ask(h.api, h.timeout_ms);
    read_plugin_log(h);
    g_autofree char *line = g_strdup_printf(
        "watching every %d ms%s: types 0x%08x (%s), items %d, result %d (%s)", opt.interval_ms,
        settled ? "" : " (not settled)", w.last.types, types_text(w.last.types), w.last.items,
        w.last.result, result_text(w.last.result).c_str());
    say(line);
    for (const auto &r : w.last.records) say_record("present", r);
    const guint poll = g_timeout_add(static_cast<guint>(opt.interval_ms), on_poll, &w);
    g_main_loop_run(loop);
    g_source_remove(poll);
  }
  say(std::string("stopped by ") + (w.stopped_by ? w.stopped_by : "a signal"));
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return exit_ok;
}

}  // namespace

extern "C" int casing_probe_log_bound(void) noexcept;

// Called by the syslog hook with each of the plugin's lines.
extern "C" void casing_probe_plugin_log(int priority, const char *text) noexcept {
  log_entry e{g_get_real_time(), priority, text ? text : ""};
  G_LOCK(plugin_log);
  plugin_log_lines.push_back(std::move(e));
  G_UNLOCK(plugin_log);
}

int main(int argc, char **argv) {
  options opt;
  const std::string fallback = default_plugin();
  g_autofree char *plugin_help =
      g_strdup_printf("The plugin to load (default: %s)", fallback.c_str());
  const GOptionEntry entries[] = {
      {"plugin", 'p', G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &opt.plugin, plugin_help, "PATH"},
      {"settle", 's', G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &opt.settle_ms,
       "Wait at most MS for the plugin's service links before asking (default 2000)", "MS"},
      {"timeout", 't', G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &opt.timeout_ms,
       "Bus timeout handed to the plugin, -1 for GIO's default (default 1000)", "MS"},
      {"json", 'j', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &opt.json,
       "Print one JSON document with the raw result codes", nullptr},
      {"watch", 'w', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &opt.watch,
       "Keep asking and print a line per change until SIGINT or SIGTERM", nullptr},
      {"interval", 'i', G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &opt.interval_ms,
       "With --watch: ask every MS (default 500)", "MS"},
      {"log", 'l', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &opt.log,
       "Also print the plugin's syslog lines (on stderr; with --watch, in the stream)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- ask libvelk-casing what it sees");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_set_description(
      context,
      "Exit status: 0 records or a clean answer, 1 no data (no service link, a\n"
      "failed read, out of memory), 2 a usage error or a plugin that cannot be\n"
      "loaded. The plugin reads the system bus, or DBUS_SYSTEM_BUS_ADDRESS.\n");
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("casing-probe: %s\nTry 'casing-probe --help'.\n", error->message);
    return exit_usage;
  }
  g_autofree char *plugin_arg = opt.plugin;
  auto usage = [](const char *message) {
    g_printerr("casing-probe: %s\nTry 'casing-probe --help'.\n", message);
    return exit_usage;
  };
  if (argc > 1) return usage("unexpected argument; options only");
  if (opt.settle_ms < 0) return usage("--settle must be 0 or more");
  if (opt.timeout_ms < -1) return usage("--timeout must be -1 or more");
  if (opt.interval_ms != -1 && !opt.watch) return usage("--interval needs --watch");
  if (opt.interval_ms == -1) opt.interval_ms = 500;
  if (opt.interval_ms < 1) return usage("--interval must be 1 or more");
  if (opt.json && opt.watch) return usage("--json and --watch do not go together");

  const std::string path = plugin_arg ? plugin_arg : fallback;
  loaded_plugin plugin;
  if (!load(path, plugin)) return exit_usage;
  host h{plugin.api,       opt.timeout_ms,     casing_probe_log_bound() != 0,
         opt.log != FALSE, opt.watch != FALSE, {}};

  h.api->init();
  int status;
  if (opt.watch) {
    status = watch(h, opt);
  } else {
    const bool never = false;
    const bool settled = settle(h, opt.settle_ms, never);
    const snapshot s = ask(h.api, h.timeout_ms);
    read_plugin_log(h);
    if (opt.json)
      print_json(path, settled, h, s);
    else
      print_table(path, settled, opt.settle_ms, h, s);
    status = exit_code(s);
  }
  h.api->cleanup();
  // What GIO queued while tearing the watches down belongs to this context.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  read_plugin_log(h);
  dlclose(plugin.handle);
  return status;
}
