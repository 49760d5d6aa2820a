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
#include <glib-unix.h>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract.h"
#include "probe-services.h"
#include "probe-text.h"
#include "velk-casing.h"

namespace {

namespace contract = velk::contract;

// Exit codes.
constexpr int exit_ok = 0;       // records, a clean answer, or a watch ended by a signal
constexpr int exit_no_data = 1;  // -1, -2, another negative count, TYPES_NOT_READY, no bus
constexpr int exit_usage = 2;    // bad options, or a plugin that cannot be loaded

constexpr int slot_count = 7;
constexpr int reserved_slot = 6;

constexpr char bus_lost_text[] = "system bus connection lost";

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
  char *plugin = nullptr;  // owned by GOption's caller: freed in main
  int settle_ms = 2000;
  int timeout_ms = 1000;
  gboolean json = FALSE;
  gboolean watch = FALSE;
  int interval_ms = -1;  // -1: not given
  gboolean log = FALSE;
  gboolean services = FALSE;
  gboolean version = FALSE;
};

// ------------------------------------------------------------------ plugin log

struct log_entry {
  gint64 when_us;  // wall clock
  int priority;
  std::string text;
};

// Filled by casing_probe_plugin_log in whatever thread the plugin logs from
// (the main thread, or the worker that asks in --watch); drained by main.
// Standard locks here and in the worker, which ThreadSanitizer sees.
std::mutex plugin_log_mutex;
std::vector<log_entry> plugin_log_lines;  // guarded by plugin_log_mutex

std::vector<log_entry> take_plugin_log() {
  std::lock_guard hold(plugin_log_mutex);
  std::vector<log_entry> out = std::move(plugin_log_lines);
  plugin_log_lines.clear();
  return out;
}

const char *level_name(int priority) {
  static const char *const names[] = {"LOG_EMERG",   "LOG_ALERT",  "LOG_CRIT", "LOG_ERR",
                                      "LOG_WARNING", "LOG_NOTICE", "LOG_INFO", "LOG_DEBUG"};
  return names[priority & LOG_PRIMASK];
}

// A line of the plugin's as it writes it.
std::string log_line(const contract::log_format &f, const char *argument) {
  g_autofree char *text = g_strdup_printf(f.format, contract::log_tag, argument);
  return text;
}

// ------------------------------------------------------------------ links

// How a service stands, as our own name watch reports it; no_proxy when the
// plugin logged that it could not make its proxy after the name appeared.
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

struct host;

struct service_view {
  host *h = nullptr;
  const contract::service_address *address = nullptr;
  link_state state = link_state::unreported;
  std::string owner;             // from our watch; empty when none
  bool plugin_reported = false;  // the plugin has logged the name's first state
  bool proxy_failed = false;     // the plugin's log, since its last appear line
  std::string proxy_error;       // that line's message
  guint watch = 0;               // our name watch, 0 when none
};

// ------------------------------------------------------------------ snapshot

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
  if (path.empty()) {
    g_printerr("casing-probe: --plugin: the path is empty; give the plugin's file\n");
    return false;
  }
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    g_printerr("casing-probe: cannot load plugin %s: %s\n", path.c_str(), dlerror());
    if (path.find('/') == std::string::npos)
      g_printerr(
          "casing-probe: a name without '/' is looked up in the library search path, not in "
          "the current directory; for a file here give ./%s\n",
          path.c_str());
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

// The probe's own state around the plugin: its hold on the system bus, its
// own view of the services, and how it prints. Main thread only.
struct host {
  const casing_plugin_api *api = nullptr;
  int timeout_ms = 1000;
  bool log_bound = false;  // the plugin's syslog calls come to us
  bool print_log = false;  // --log
  bool watching = false;   // lines go to stdout with a time stamp
  bool attached = false;   // slot 0 called, slot 1 not yet

  GDBusConnection *bus = nullptr;  // our reference to the plugin's connection
  gulong closed_handler = 0;
  bool bus_lost = false;
  std::string no_bus;  // why no connection could be had, when none

  service_view casd, io2d;
  const contract::service_address *plugin_last_appeared = nullptr;

  bool both_reported() const {
    return casd.state != link_state::unreported && io2d.state != link_state::unreported;
  }
  bool any_up() const { return casd.state == link_state::up || io2d.state == link_state::up; }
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

// What the plugin's lines tell that our watches cannot: that it failed to
// make its proxy for the name it had just seen appear.
void follow(host &h, const std::string &text) {
  for (const contract::service_address *a : {&contract::casd, &contract::io2d}) {
    service_view &v = a == &contract::casd ? h.casd : h.io2d;
    if (text == log_line(contract::name_appeared, a->bus_name)) {
      h.plugin_last_appeared = a;
      v.proxy_failed = false;
      v.plugin_reported = true;
      return;
    }
    if (text == log_line(contract::no_name, a->bus_name) ||
        text == log_line(contract::name_lost, a->bus_name)) {
      v.plugin_reported = true;
      return;
    }
  }
  const std::string failed = log_line(contract::proxy_setup_failed, "");
  if (h.plugin_last_appeared && text.starts_with(failed)) {
    service_view &v = h.plugin_last_appeared == &contract::casd ? h.casd : h.io2d;
    v.proxy_failed = true;
    v.proxy_error = text.substr(failed.size());
    if (v.state == link_state::up) v.state = link_state::no_proxy;  // ours reported first
  }
}

// Takes what the plugin has logged since the last call and prints it as
// asked.
void read_plugin_log(host &h) {
  for (const log_entry &e : take_plugin_log()) {
    follow(h, e.text);
    if (!h.print_log) continue;
    g_autofree char *line =
        g_strdup_printf("log [%s] %s", level_name(e.priority), probe::shown(e.text).c_str());
    if (h.watching)
      stamped(e.when_us, line);
    else
      g_printerr("casing-probe: %s\n", line);
  }
}

// Our own watches, on the plugin's connection: what the services' names
// are, whatever the plugin makes of them.
void on_name_appeared(GDBusConnection *, const gchar *, const gchar *owner,
                      gpointer data) noexcept {
  auto &v = *static_cast<service_view *>(data);
  read_plugin_log(*v.h);
  v.owner = owner ? owner : "";
  v.state = v.proxy_failed ? link_state::no_proxy : link_state::up;
  if (!v.h->watching) return;
  if (v.proxy_failed)
    say(std::string("service ") + v.address->short_name +
        " appeared, but the plugin has no proxy: " + v.proxy_error);
  else
    say(std::string("service ") + v.address->short_name + " up");
}

void on_name_vanished(GDBusConnection *, const gchar *, gpointer data) noexcept {
  auto &v = *static_cast<service_view *>(data);
  read_plugin_log(*v.h);
  const bool was_there = v.state == link_state::up || v.state == link_state::no_proxy;
  const bool first = v.state == link_state::unreported;
  v.owner.clear();
  v.state = was_there ? link_state::gone : first ? link_state::absent : v.state;
  if (v.h->watching && (was_there || first))
    say(std::string("service ") + v.address->short_name + (was_there ? " gone" : " absent"));
}

void on_bus_closed(GDBusConnection *, gboolean, GError *, gpointer data) noexcept {
  auto &h = *static_cast<host *>(data);
  if (h.bus_lost) return;
  h.bus_lost = true;
  if (h.watching) say(bus_lost_text);
}

// The shared system-bus connection, kept alive across a bus that goes away.
// False when there is none (h.no_bus says why) or GIO handed back a closed one.
bool take_bus(host &h) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    h.no_bus = error->message;
    return false;
  }
  if (g_dbus_connection_is_closed(bus)) {
    // Someone still holds the old one; GIO gives it back until they let go.
    g_object_unref(bus);
    h.no_bus = bus_lost_text;
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  h.bus = bus;
  h.closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &h);
  h.bus_lost = false;
  h.no_bus.clear();
  return true;
}

void drop_bus(host &h) {
  if (!h.bus) return;
  g_signal_handler_disconnect(h.bus, h.closed_handler);
  h.closed_handler = 0;
  g_clear_object(&h.bus);
}

void watch_names(host &h) {
  for (service_view *v : {&h.casd, &h.io2d}) {
    v->state = link_state::unreported;
    v->owner.clear();
    v->plugin_reported = false;
    if (!h.bus) continue;
    // On the shared connection, as the plugin makes its own.
    v->watch =
        g_bus_watch_name(G_BUS_TYPE_SYSTEM, v->address->bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         on_name_appeared, on_name_vanished, v, nullptr);
  }
}

void unwatch_names(host &h) {
  for (service_view *v : {&h.casd, &h.io2d}) {
    if (v->watch) g_bus_unwatch_name(v->watch);
    v->watch = 0;
  }
}

void drain(GMainContext *ctx) {
  for (int i = 0; i < 100 && g_main_context_pending(ctx); ++i) g_main_context_iteration(ctx, FALSE);
}

// Slot 0, then our own watches after the plugin's.
void attach(host &h) {
  h.api->init();
  h.attached = true;
  watch_names(h);
}

// Slot 1, and what GIO queued while tearing the watches down.
void detach(host &h) {
  unwatch_names(h);
  if (h.attached) h.api->cleanup();
  h.attached = false;
  drain(nullptr);
  read_plugin_log(h);
}

gboolean set_flag(gpointer flag) noexcept {
  *static_cast<bool *>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Whether the plugin has seen what our watches report. GIO gets the shared
// connection for each g_bus_watch_name through a thread of its pool, so the
// plugin's watches may report after ours; its lines tell when they have.
// Without them, only slot 2 can tell that a link is up.
bool plugin_caught_up(host &h) {
  if (h.log_bound) return h.casd.plugin_reported && h.io2d.plugin_reported;
  return h.api->get_supported_types(h.timeout_ms) != TYPES_NOT_READY;
}

// Iterates the main context, in which the plugin's presence handlers and our
// watches run, until both of our watches and the plugin's have reported
// their first state and a service is up, or until settle_ms have passed.
// Returns whether it settled.
bool settle(host &h, int settle_ms, const bool &stop) {
  GMainContext *ctx = g_main_context_default();
  if (!h.bus) return false;
  bool expired = false;
  const guint deadline = g_timeout_add(static_cast<guint>(settle_ms), set_flag, &expired);
  bool settled = false;
  for (;;) {
    read_plugin_log(h);
    if (h.both_reported() && h.any_up() && plugin_caught_up(h)) {
      settled = true;
      break;
    }
    if (expired || stop || h.bus_lost) break;
    g_main_context_iteration(ctx, TRUE);
  }
  if (!expired) g_source_remove(deadline);
  drain(ctx);
  read_plugin_log(h);
  return settled;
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
    names.push_back(probe::shown(r.name));
    width = std::max(width, probe::columns(names.back()));
  }
  std::printf("\n  index  %s  state\n", probe::padded("name", width).c_str());
  for (std::size_t i = 0; i < s.records.size(); ++i)
    std::printf("  %5d  %s  %s\n", s.records[i].index, probe::padded(names[i], width).c_str(),
                s.records[i].state ? "true" : "false");
}

void print_json(const std::string &path, bool settled, const host &h, const snapshot &s,
                const std::vector<probe::service_report> *direct) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "plugin");
  json_builder_add_string_value(b, path.c_str());
  json_builder_set_member_name(b, "bus");
  json_builder_add_string_value(b, bus_key(h));
  json_builder_set_member_name(b, "bus_message");
  if (bus_message(h).empty()) {
    json_builder_add_null_value(b);
  } else {
    g_autofree char *message = g_utf8_make_valid(bus_message(h).c_str(), -1);
    json_builder_add_string_value(b, message);
  }
  json_builder_set_member_name(b, "settled");
  json_builder_add_boolean_value(b, settled);
  json_builder_set_member_name(b, "services");
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "casd");
  json_builder_add_string_value(b, h.bus ? link_key(h.casd.state) : "unknown");
  json_builder_set_member_name(b, "io2d");
  json_builder_add_string_value(b, h.bus ? link_key(h.io2d.state) : "unknown");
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
  if (direct && direct->empty()) {
    json_builder_set_member_name(b, "direct");  // not asked: no bus to ask on
    json_builder_add_null_value(b);
  } else if (direct) {
    probe::add_services_json(b, *direct);
  }
  json_builder_end_object(b);

  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_pretty(gen, TRUE);
  json_generator_set_root(gen, root);
  g_autofree char *text = json_generator_to_data(gen, nullptr);
  std::printf("%s\n", text);
}

// ------------------------------------------------------------------ watching

// The thread that runs the rounds: one at a time, handed over under a lock;
// each result is announced to the main context by an idle callback.
class round_worker {
 public:
  round_worker(const casing_plugin_api *api, int timeout_ms, GSourceFunc done, gpointer data)
      : api_(api), timeout_ms_(timeout_ms), done_(done), data_(data), thread_([this] { run(); }) {}
  // Only while no round runs: the thread waits for work and ends at once.
  ~round_worker() {
    {
      std::lock_guard hold(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  round_worker(const round_worker &) = delete;
  round_worker &operator=(const round_worker &) = delete;

  void start() {
    {
      std::lock_guard hold(mutex_);
      pending_ = true;
    }
    wake_.notify_one();
  }

  snapshot take() {
    std::lock_guard hold(mutex_);
    return std::move(result_);
  }

 private:
  void run() {
    std::unique_lock hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return pending_ || quit_; });
      if (quit_) return;
      pending_ = false;
      hold.unlock();
      snapshot s = ask(api_, timeout_ms_);
      hold.lock();
      result_ = std::move(s);
      g_idle_add(done_, data_);
    }
  }

  const casing_plugin_api *api_;
  int timeout_ms_;
  GSourceFunc done_;
  gpointer data_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;  // guarded by mutex_
  bool quit_ = false;     // guarded by mutex_
  snapshot result_;       // guarded by mutex_
  std::thread thread_;    // last: starts once the rest is there
};

// The watch asks in a worker thread, so that the main thread stays free for
// signals and the bus while a slot blocks (up to GIO's 25 s with --timeout
// -1). One round at a time; slots 0 and 1 only while no round runs.
struct watcher {
  host &h;
  int interval_ms;
  GMainLoop *loop;
  snapshot last;
  bool started = false;  // the first round has been printed
  bool settled = false;
  bool asking = false;    // a round runs in the worker
  bool probing = false;   // a test connection to a bus that was lost is under way
  bool bus_back = false;  // it succeeded: re-attach once no round runs
  bool stop = false;
  const char *stopped_by = nullptr;
  round_worker *worker = nullptr;
};

const char *yes_no(bool b) {
  return b ? "true" : "false";
}

void say_record(const char *what, const record &r) {
  say("record " + std::to_string(r.index) + " " + probe::shown(r.name) + ": " + what + ", state " +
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
      say("record " + std::to_string(b.index) + " " + probe::shown(b.name) + ": state " +
          yes_no(a.state) + " -> " + yes_no(b.state));
    }
  }
  for (std::size_t i = common; i < was.records.size(); ++i) say_record("gone", was.records[i]);
  for (std::size_t i = common; i < now.records.size(); ++i) say_record("new", now.records[i]);
}

void reattach(watcher &w);

gboolean on_round_done(gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  snapshot now = w.worker->take();
  w.asking = false;
  read_plugin_log(w.h);  // what the reads themselves logged
  if (!w.started) {
    w.started = true;
    w.last = std::move(now);
    g_autofree char *line = g_strdup_printf(
        "watching every %d ms%s: types 0x%08x (%s), items %d, result %d (%s)", w.interval_ms,
        w.settled ? "" : " (not settled)", w.last.types, types_text(w.last.types), w.last.items,
        w.last.result, result_text(w.last.result).c_str());
    say(line);
    for (const auto &r : w.last.records) say_record("present", r);
  } else {
    report_changes(w.last, now);
    w.last = std::move(now);
  }
  if (w.bus_back && !w.stop) reattach(w);
  return G_SOURCE_REMOVE;
}

void start_round(watcher &w) {
  if (w.asking || !w.h.attached || w.stop) return;
  read_plugin_log(w.h);  // presence changes since the last round
  w.asking = true;
  w.worker->start();
}

// Slot 1; our reference to the old connection dropped, so that GIO makes a
// fresh one; exit-on-close off again; slot 0.
void reattach(watcher &w) {
  w.bus_back = false;
  detach(w.h);
  drop_bus(w.h);
  drain(nullptr);
  if (!take_bus(w.h)) {
    say("system bus not ready yet: " + w.h.no_bus);
    return;  // the next tick tries again
  }
  attach(w.h);
  say("system bus back: plugin attached again");
}

void on_test_connection(GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  w.probing = false;
  g_autoptr(GDBusConnection) test = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!test || w.stop) return;
  g_dbus_connection_close_sync(test, nullptr, nullptr);
  w.bus_back = true;
  if (!w.asking) reattach(w);
}

// A connection of our own to the system bus's address tells whether the bus
// is back, without touching the shared one.
void try_bus(watcher &w) {
  if (w.probing || w.bus_back) return;
  g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return;
  w.probing = true;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, on_test_connection, &w);
}

gboolean on_tick(gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  if (!w.h.bus || w.h.bus_lost) try_bus(w);
  start_round(w);
  return G_SOURCE_CONTINUE;
}

void stop_watch(watcher &w, const char *by) {
  w.stop = true;
  w.stopped_by = by;
  if (w.asking) {
    // A slot blocks in the worker and cannot be called off; slot 1 must not
    // run under it. Nothing is left to flush but stdout.
    say(std::string("stopped by ") + by);
    std::fflush(stdout);
    _exit(exit_ok);
  }
  g_main_loop_quit(w.loop);
}

gboolean on_sigint(gpointer data) noexcept {
  stop_watch(*static_cast<watcher *>(data), "SIGINT");
  return G_SOURCE_CONTINUE;
}

gboolean on_sigterm(gpointer data) noexcept {
  stop_watch(*static_cast<watcher *>(data), "SIGTERM");
  return G_SOURCE_CONTINUE;
}

int watch(host &h, const options &opt) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  watcher w{h, opt.interval_ms, loop, {}};
  const guint sigint = g_unix_signal_add(SIGINT, on_sigint, &w);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_sigterm, &w);

  if (!h.bus) say("no system bus: " + h.no_bus);
  w.settled = settle(h, opt.settle_ms, w.stop);
  round_worker worker(h.api, h.timeout_ms, on_round_done, &w);
  w.worker = &worker;
  if (!w.stop) {
    start_round(w);
    const guint tick = g_timeout_add(static_cast<guint>(opt.interval_ms), on_tick, &w);
    g_main_loop_run(loop);
    g_source_remove(tick);
  }
  // Stopped while no round ran: a test connection may still be on its way.
  while (w.probing) g_main_context_iteration(nullptr, TRUE);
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
  std::lock_guard hold(plugin_log_mutex);
  plugin_log_lines.push_back(std::move(e));
}

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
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
      {"services", 'S', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &opt.services,
       "Also ask casd and io2d directly, beside the plugin: owner, NumDetectors, each call's "
       "reply or error, and its time (each call bounded by --timeout)",
       nullptr},
      {"version", 'V', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &opt.version,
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
      "cannot be loaded. The plugin reads the system bus, or\n"
      "DBUS_SYSTEM_BUS_ADDRESS.\n");
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("casing-probe: %s\nTry 'casing-probe --help'.\n", error->message);
    return exit_usage;
  }
  g_autofree char *plugin_arg = opt.plugin;
  auto usage = [](const std::string &message) {
    g_printerr("casing-probe: %s\nTry 'casing-probe --help'.\n", message.c_str());
    return exit_usage;
  };
  if (argc > 1) return usage(std::string("unexpected argument '") + argv[1] + "'; options only");
  if (opt.version) {
    std::printf("casing-probe %s\n", VELK_PROBE_VERSION);
    return exit_ok;
  }
  if (opt.settle_ms < 0) return usage("--settle must be 0 or more");
  if (opt.timeout_ms < -1) return usage("--timeout must be -1 or more");
  if (opt.interval_ms != -1 && !opt.watch) return usage("--interval needs --watch");
  if (opt.interval_ms == -1) opt.interval_ms = 500;
  if (opt.interval_ms < 1) return usage("--interval must be 1 or more");
  if (opt.json && opt.watch) return usage("--json and --watch do not go together");
  if (opt.services && opt.watch) return usage("--services and --watch do not go together");

  const std::string path = plugin_arg ? plugin_arg : fallback;
  loaded_plugin plugin;
  if (!load(path, plugin)) return exit_usage;
  host h;
  h.api = plugin.api;
  h.timeout_ms = opt.timeout_ms;
  h.print_log = opt.log != FALSE;
  h.watching = opt.watch != FALSE;
  for (service_view *v : {&h.casd, &h.io2d}) v->h = &h;
  h.casd.address = &contract::casd;
  h.io2d.address = &contract::io2d;
  h.log_bound = casing_probe_log_bound() != 0;
  if (!h.log_bound && opt.log)
    g_printerr("casing-probe: the plugin's syslog calls do not reach the probe; no log lines\n");

  take_bus(h);
  attach(h);
  int status;
  if (opt.watch) {
    status = watch(h, opt);
  } else {
    const bool never = false;
    const bool settled = settle(h, opt.settle_ms, never);
    const snapshot s = ask(h.api, h.timeout_ms);
    std::vector<probe::service_report> direct;
    if (opt.services && h.bus) {
      direct.push_back(probe::ask_casd(h.bus, h.casd.owner, h.timeout_ms));
      direct.push_back(probe::ask_io2d(h.bus, h.io2d.owner, h.timeout_ms));
    }
    drain(nullptr);  // a closed bus reports itself in this context
    read_plugin_log(h);
    if (h.bus && g_dbus_connection_is_closed(h.bus)) h.bus_lost = true;
    if (opt.json) {
      print_json(path, settled, h, s, opt.services ? &direct : nullptr);
    } else {
      print_table(path, settled, opt.settle_ms, h, s);
      if (!direct.empty())
        probe::print_services(direct);
      else if (opt.services)
        std::printf("\ndirect   not asked: no system bus\n");
    }
    status = h.bus && !h.bus_lost ? exit_code(s) : exit_no_data;
  }
  detach(h);
  drop_bus(h);
  dlclose(plugin.handle);
  return status;
}
