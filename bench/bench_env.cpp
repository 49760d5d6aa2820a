#include "bench_env.h"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

namespace bench {
namespace {

constexpr int check_timeout_ms = 30000;
constexpr gint64 wait_deadline_us = 60 * G_USEC_PER_SEC;

std::unique_ptr<env> instance;

std::vector<sim::detector> detectors_of(int n) {
  std::vector<sim::detector> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    g_autofree char *name = g_strdup_printf("detector-%04d", i);
    out.push_back({name, i % 3 == 0});
  }
  return out;
}

// Port i is a casing port when i is even. Every port carries two labels, so
// that both halves cost the same to read.
std::vector<sim::port> ports_of(int n) {
  std::vector<sim::port> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    g_autofree char *name = g_strdup_printf("port-%04d", i);
    g_autofree char *label = g_strdup_printf("casing-%04d", i);
    sim::port p;
    p.name = name;
    p.number = i;
    p.flag = i % 3 == 0;
    p.labels = {{"output", true}, {label, i % 2 == 0}};
    out.push_back(std::move(p));
  }
  return out;
}

gboolean keep_ticking(gpointer) noexcept {
  return G_SOURCE_CONTINUE;
}

// The floor's cached read, or G_MININT32 when there is none.
gint32 floor_cached_count(GDBusProxy *proxy) {
  g_autoptr(GVariant) v = g_dbus_proxy_get_cached_property(proxy, "NumDetectors");
  return v != nullptr ? g_variant_get_int32(v) : G_MININT32;
}

}  // namespace

env::env(const std::vector<std::string> &plugin_paths) : main_thread_(g_thread_self()) {
  // Before anything asks GIO for the system bus: its singleton reads this once.
  if (setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon_.address().c_str(), 1) != 0) {
    g_error("bench: cannot set DBUS_SYSTEM_BUS_ADDRESS");
  }
  g_autoptr(GError) error = nullptr;
  connection_.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (connection_ == nullptr) g_error("bench: no system bus: %s", error->message);
  // The daemon is stopped at exit; that must not end the process first.
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);

  context_.reset(g_main_context_new());
  g_main_context_push_thread_default(context_.get());

  services_ = std::make_unique<sim::services>(daemon_.address());
  services_->set_detectors(detectors_of(16));
  services_->set_ports(ports_of(16));
  services_->casd_appear();
  services_->io2d_appear();

  // RTLD_LOCAL: builds loaded side by side keep their own state and locks.
  for (const std::string &path : plugin_paths) {
    plugin p{path};
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.handle == nullptr) g_error("bench: dlopen %s: %s", path.c_str(), dlerror());
    p.api = static_cast<const casing_plugin_api *>(dlsym(p.handle, CASING_PLUGIN_API_SYMBOL));
    if (p.api == nullptr) g_error("bench: %s has no %s", path.c_str(), CASING_PLUGIN_API_SYMBOL);
    p.api->init();
    plugins_.push_back(p);
  }

  // Built in the same context as the plugin's, so that both caches follow
  // the service in the same dispatches.
  floor_proxy_.reset(g_dbus_proxy_new_sync(connection_.get(), G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                           sim::casd_bus_name, sim::casd_object_path,
                                           sim::casd_interface, nullptr, &error));
  if (floor_proxy_ == nullptr) g_error("bench: floor proxy: %s", error->message);

  apply({config::path::detectors, 16});
}

env::~env() {
  for (const plugin &p : plugins_) p.api->cleanup();
  floor_proxy_.reset();
  services_.reset();
  // GIO hands the release of watches and subscriptions back to the context.
  for (int i = 0; i < 10000 && g_main_context_iteration(context_.get(), FALSE); ++i) {
  }
  for (const plugin &p : plugins_) dlclose(p.handle);
  g_main_context_pop_thread_default(context_.get());
  context_.reset();
  connection_.reset();
}

template <typename F>
void env::wait_for(const char *what, F done) {
  // Wakes the iteration now and then for conditions changed in other threads.
  GSource *tick = g_timeout_source_new(5);
  g_source_set_callback(tick, keep_ticking, nullptr, nullptr);
  g_source_attach(tick, context_.get());
  const gint64 deadline = g_get_monotonic_time() + wait_deadline_us;
  bool met = done();
  while (!met && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(context_.get(), TRUE);
    met = done();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  if (!met) g_error("bench: timed out waiting for %s", what);
}

int env::expected_records() const {
  return current_.what == config::path::detectors ? current_.items
                                                  : casing_ports_of(current_.items);
}

void env::apply(const config &c) {
  if (g_thread_self() != main_thread_) {
    g_error("bench: the services' data can only change on the main thread");
  }
  if (c == current_) return;
  gint32 published = 0;
  if (c.what == config::path::detectors) {
    services_->set_detectors(detectors_of(c.items));
    services_->set_num_detectors({sim::num_detectors::kind::follow_detectors, 0, nullptr});
    published = c.items;
  } else {
    services_->set_ports(ports_of(c.items));
    services_->set_num_detectors({sim::num_detectors::kind::value, 0, nullptr});
  }
  current_ = c;
  const int records = expected_records();
  wait_for("the plugin and the floor proxy to see the new data", [&] {
    if (floor_cached_count(floor_proxy_.get()) != published) return false;
    for (const plugin &p : plugins_) {
      if (p.api->get_nr_of_items(CASING_TYPE, check_timeout_ms) != records ||
          p.api->get_supported_types(check_timeout_ms) != CASING_TYPE) {
        return false;
      }
    }
    return true;
  });
  for (const plugin &p : plugins_) check_values(*p.api);
  check_floor();
}

void env::check_values(const casing_plugin_api &api) const {
  casing_value *values = nullptr;
  const int n = api.get_values(CASING_TYPE, &values, check_timeout_ms);
  const int want = expected_records();
  if (n != want) g_error("bench: slot 5 returned %d, expected %d", n, want);
  for (int k = 0; k < n; ++k) {
    // Record k is detector k, or the k-th casing port: port 2k.
    const int item = current_.what == config::path::detectors ? k : 2 * k;
    g_autofree char *name = g_strdup_printf(
        current_.what == config::path::detectors ? "detector-%04d" : "port-%04d", item);
    const bool state = !(item % 3 == 0);
    if (values[k].index != k + 1 || g_strcmp0(values[k].name, name) != 0 ||
        values[k].state != state) {
      g_error("bench: slot 5 record %d is (%d, %s, %d), expected (%d, %s, %d)", k, values[k].index,
              values[k].name, values[k].state, k + 1, name, state);
    }
  }
  for (int k = 0; k < n; ++k) free(values[k].name);
  free(values);
}

// The floor must be answered with the same data.
void env::check_floor() const {
  const bool detectors = current_.what == config::path::detectors;
  g_autoptr(GVariant) reply =
      detectors ? floor_call(connection_.get(), sim::casd_bus_name, sim::casd_object_path,
                             sim::casd_interface, "GetDetectorStates", check_timeout_ms)
                : floor_call(connection_.get(), sim::io2d_bus_name, sim::io2d_object_path,
                             sim::io2d_interface, "GetPortProps", check_timeout_ms);
  if (reply == nullptr) g_error("bench: the floor's call failed");
  g_autoptr(GVariant) items = g_variant_get_child_value(reply, detectors ? 0 : 1);
  if (g_variant_n_children(items) != static_cast<gsize>(current_.items)) {
    g_error("bench: the floor's reply has %zu items, expected %d", g_variant_n_children(items),
            current_.items);
  }
}

GVariant *floor_call(GDBusConnection *connection, const char *bus_name, const char *object_path,
                     const char *interface_name, const char *method, int timeout) {
  return g_dbus_connection_call_sync(connection, bus_name, object_path, interface_name, method,
                                     nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
                                     nullptr);
}

env &the_env() {
  return *instance;
}

void make_env(const std::vector<std::string> &plugin_paths) {
  instance = std::make_unique<env>(plugin_paths);
}

void destroy_env() {
  instance.reset();
}

}  // namespace bench
