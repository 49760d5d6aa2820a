// SPDX-License-Identifier: MIT
#include "probe-host.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "probe-end.h"
#include "probe-text.h"

namespace probe {

namespace contract = velk::contract;

const char bus_lost_text[] = "system bus connection lost";

void complain(const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_printerr("casing-probe: %s\n", text);
}

// ------------------------------------------------------------------ plugin log

namespace {

struct log_entry {
  gint64 when_us;  // wall clock
  int priority;
  std::string text;
};

// Standard locks here and in the watch's worker, which ThreadSanitizer sees.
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

}  // namespace

void push_plugin_log(int priority, const char *text) {
  log_entry e{g_get_real_time(), priority, text ? text : ""};
  std::lock_guard hold(plugin_log_mutex);
  plugin_log_lines.push_back(std::move(e));
}

// ------------------------------------------------------------------ links

namespace {

struct link_name {
  link_state state;
  const char *text;  // the table's
  const char *key;   // the JSON's
};

constexpr link_name link_names[] = {
    {link_state::unreported, "not reported", "unreported"},
    {link_state::up, "up", "up"},
    {link_state::no_proxy, "appeared, no proxy", "no-proxy"},
    {link_state::absent, "absent", "absent"},
    {link_state::gone, "gone", "gone"},
};

const link_name &named(link_state s) {
  for (const link_name &n : link_names)
    if (n.state == s) return n;
  std::abort();  // every state has its row
}

}  // namespace

const char *link_text(link_state s) {
  return named(s).text;
}

const char *link_key(link_state s) {
  return named(s).key;
}

void init_host(host &h, const casing_plugin_api *api) {
  h.api = api;
  h.casd.h = h.io2d.h = &h;
  h.casd.address = &contract::casd;
  h.io2d.address = &contract::io2d;
}

// ------------------------------------------------------------------ snapshot

namespace {

// The results of slot 5 that are neither records nor a detector count.
struct result_name {
  int result;
  const char *text;  // the table's
  const char *key;   // the JSON's status
};

constexpr result_name result_names[] = {
    {CASING_NONE, "no casing item", "none"},
    {CASING_NO_DATA, "no data", "no-data"},
    {CASING_NO_MEMORY, "out of memory", "no-memory"},
};

const result_name *named_result(int result) {
  for (const result_name &n : result_names)
    if (n.result == result) return &n;
  return nullptr;  // a count of records, or a negative detector count
}

}  // namespace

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

const char *types_text(uint32_t types) {
  if (types == TYPES_NOT_READY) return "not ready: no service link up";
  if (types == CASING_TYPE) return "casing";
  if (types == 0) return "none";
  return "unknown bits";
}

std::string result_text(int result) {
  if (result > 0) return result == 1 ? "1 record" : std::to_string(result) + " records";
  if (const result_name *n = named_result(result)) return n->text;
  return "detector count " + std::to_string(result) + " reported by casd";
}

const char *status_name(const snapshot &s) {
  if (s.result > 0) return "records";
  if (s.types == TYPES_NOT_READY) return "not-ready";
  if (const result_name *n = named_result(s.result)) return n->key;
  return "detector-count";
}

int exit_code(const snapshot &s) {
  if (s.result > 0) return exit_ok;
  if (s.types == TYPES_NOT_READY || s.result < 0) return exit_no_data;
  return exit_ok;
}

// ------------------------------------------------------------------ the stream

std::string stamped_text(gint64 when_us, const std::string &text) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_local(when_us / G_USEC_PER_SEC);
  g_autofree char *stamp = g_date_time_format(t, "%H:%M:%S");
  g_autofree char *line = g_strdup_printf(
      "%s.%03d %s\n", stamp, static_cast<int>(when_us % G_USEC_PER_SEC / 1000), text.c_str());
  return line;
}

void stamped(gint64 when_us, const std::string &text) {
  // Flushed line by line, so that a reader that has gone is seen at once.
  const std::string line = stamped_text(when_us, text);
  if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) end_output_failed(errno);
}

void say(const std::string &text) {
  stamped(g_get_real_time(), text);
}

// ------------------------------------------------------------------ the plugin's log read

namespace {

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

}  // namespace

void read_plugin_log(host &h) {
  for (const log_entry &e : take_plugin_log()) {
    follow(h, e.text);
    if (!h.print_log) continue;
    g_autofree char *line =
        g_strdup_printf("log [%s] %s", level_name(e.priority), shown(e.text).c_str());
    if (h.watching)
      stamped(e.when_us, line);
    else
      complain("%s", line);
  }
}

// ------------------------------------------------------------------ our watches, the bus

namespace {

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

}  // namespace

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

void drain(GMainContext *ctx) {
  for (int i = 0; i < 100 && g_main_context_pending(ctx); ++i) g_main_context_iteration(ctx, FALSE);
}

void attach(host &h) {
  h.api->init();
  h.attached = true;
  watch_names(h);
}

void detach(host &h) {
  unwatch_names(h);
  if (h.attached) h.api->cleanup();
  h.attached = false;
  drain(nullptr);
  read_plugin_log(h);
}

// ------------------------------------------------------------------ settling

namespace {

gboolean set_flag(gpointer flag) noexcept {
  *static_cast<bool *>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Whether the plugin has seen what our watches report. GIO gets the shared
// connection for each g_bus_watch_name through a thread of its pool, so the
// plugin's watches may report after ours; its lines tell when they have.
// Without them, only slot 2 can tell that a link is up; with both names
// absent, the plugin answers "not ready" whether it has caught up or not.
bool plugin_caught_up(host &h) {
  if (h.log_bound) return h.casd.plugin_reported && h.io2d.plugin_reported;
  if (!h.any_up()) return true;
  return h.api->get_supported_types(h.timeout_ms) != TYPES_NOT_READY;
}

}  // namespace

bool settle(host &h, int settle_ms, const bool &stop) {
  GMainContext *ctx = g_main_context_default();
  if (!h.bus) return false;
  bool expired = false;
  const guint deadline = g_timeout_add(static_cast<guint>(settle_ms), set_flag, &expired);
  bool settled = false;
  for (;;) {
    read_plugin_log(h);
    if (h.both_reported() && plugin_caught_up(h)) {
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

}  // namespace probe
