// SPDX-License-Identifier: MIT
#include "bench_env.h"

#include <sstream>
#include <vector>

#include "contract.h"
#include "records.h"
#include "service_data.h"

namespace bench {
namespace {

namespace contract = velk::contract;

// Limit for each single plugin or floor call made while checking, so one stalled call can use up
// half of wait_deadline.
constexpr int check_timeout_ms = 30000;
constexpr auto wait_deadline = std::chrono::seconds(60);

// Set by make_env() and emptied by destroy_env(); the_env() dereferences it unchecked, so it may
// be called only between the two.
std::unique_ptr<env> instance;

// The flag is true for every third detector: 0, 3, 6 and so on. check_values() recomputes names
// and flags from the same formulas, so the two must change together.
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
    // The first label is true on every port, so only the second one decides: port 4 has
    // casing-0004 true and counts, port 3 has casing-0003 false and does not.
    p.labels = {{"output", true}, {label, i % 2 == 0}};
    out.push_back(std::move(p));
  }
  return out;
}

// The floor's cached read, or G_MININT32 when there is none.
gint32 floor_cached_count(GDBusProxy *proxy) {
  // The getter returns a new reference or null. G_MININT32 can't equal a published count, so an
  // empty cache keeps apply() waiting.
  g_autoptr(GVariant) v = g_dbus_proxy_get_cached_property(proxy, contract::num_detectors_property);
  return v != nullptr ? g_variant_get_int32(v) : G_MININT32;
}

}  // namespace

env::env(const std::vector<std::string> &plugin_paths)
    : env_(std::make_unique<vtest::environment>(plugin_paths)), main_thread_(g_thread_self()) {
  // A figure measured on the wrong path is worse than none.
  env_->host().set_wait_failure_reporter([](const std::string &what) {
    // g_error() aborts, so a wait that times out never gets as far as the value checks in apply().
    g_error("casing_bench: timed out waiting for %s", what.c_str());
  });

  sim::services &services = env_->sim();
  // Both services have their data before they appear on the bus, and both appear before the
  // plugins are started.
  services.set_detectors(detectors_of(16));
  services.set_ports(ports_of(16));
  services.casd_appear();
  services.io2d_appear();
  for (std::size_t i = 0; i < env_->host().plugin_count(); ++i) env_->host().init(i);

  // Built in the same context as the plugin's, so that both caches follow
  // the service in the same dispatches.
  g_autoptr(GError) error = nullptr;
  floor_proxy_.reset(g_dbus_proxy_new_sync(connection(), G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                           contract::casd.bus_name, contract::casd.object_path,
                                           contract::casd.interface_name, nullptr, &error));
  if (floor_proxy_ == nullptr) g_error("casing_bench: floor proxy: %s", error->message);

  // current_ starts with items at -1, so this call never takes the early return and the first
  // configuration gets the full wait and checks.
  apply({config::path::detectors, 16});
}

env::~env() {
  // The plugins are cleaned up first, while the host and the bus they use still exist.
  for (std::size_t i = 0; i < env_->host().plugin_count(); ++i) env_->host().cleanup(i);
  floor_proxy_.reset();
  // The host lets its context finish what GIO left in it, then unloads.
  env_.reset();
}

int env::expected_records() const {
  return current_.what == config::path::detectors ? current_.items
                                                  : casing_ports_of(current_.items);
}

void env::apply(const config &c) {
  if (g_thread_self() != main_thread_) {
    g_error("casing_bench: the services' data can only change on the main thread");
  }
  // Both path and size are compared, so ports/16 after detectors/16 is published anew.
  if (c == current_) return;
  sim::services &services = env_->sim();
  gint32 published = 0;
  if (c.what == config::path::detectors) {
    services.set_detectors(detectors_of(c.items));
    // Undoes the fixed 0 that an earlier port configuration may have left as the count.
    services.set_num_detectors({sim::num_detectors::kind::follow_detectors, 0, nullptr});
    published = c.items;
  } else {
    services.set_ports(ports_of(c.items));
    services.set_num_detectors(vtest::num_detectors_value(0));
  }
  // Must come before expected_records() and the checks below, which all read current_.
  current_ = c;
  const int records = expected_records();
  env_->host().wait_until(
      "the plugin and the floor proxy to see the new data",
      [&] {
        // This alone does not prove the change arrived: from ports/4 to ports/16 the count stays 0
        // and passes at once, and only the plugin's own count, 2 against 8, shows the old data.
        if (floor_cached_count(floor_proxy_.get()) != published) return false;
        for (std::size_t i = 0; i < plugin_count(); ++i) {
          if (api(i).get_nr_of_items(CASING_TYPE, check_timeout_ms) != records ||
              api(i).get_supported_types(check_timeout_ms) != CASING_TYPE) {
            return false;
          }
        }
        return true;
      },
      wait_deadline);
  // The wait compared only counts and types; names, indices and states are compared here.
  for (std::size_t i = 0; i < plugin_count(); ++i) check_values(api(i));
  check_floor();
}

void env::check_values(const casing_plugin_api &api) const {
  const vtest::values_result got = vtest::get_values(api, CASING_TYPE, check_timeout_ms);
  const int want = expected_records();
  if (got.result != want)
    g_error("casing_bench: slot 5 returned %d, expected %d", got.result, want);
  std::vector<vtest::record> expected;
  for (int k = 0; k < want; ++k) {
    // Record k is detector k, or the k-th casing port: port 2k.
    const int item = current_.what == config::path::detectors ? k : 2 * k;
    g_autofree char *name = g_strdup_printf(
        current_.what == config::path::detectors ? "detector-%04d" : "port-%04d", item);
    // Indices start at 1 and the state is the inverse of the published flag. On the port path k =
    // 3 is port 6, whose flag is true, so the record is 4, port-0006, false.
    expected.push_back({k + 1, name, !(item % 3 == 0)});
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (got.records.at(k) != expected[k]) {
      std::ostringstream what;
      what << "record " << k << " is " << got.records[k] << ", expected " << expected[k];
      g_error("casing_bench: slot 5 %s", what.str().c_str());
    }
  }
}

// The floor must be answered with the same data.
void env::check_floor() const {
  const bool detectors = current_.what == config::path::detectors;
  g_autoptr(GVariant) reply =
      detectors ? floor_call(connection(), contract::casd.bus_name, contract::casd.object_path,
                             contract::casd.interface_name, contract::get_detector_states_method,
                             check_timeout_ms)
                : floor_call(connection(), contract::io2d.bus_name, contract::io2d.object_path,
                             contract::io2d.interface_name, contract::get_port_props_method,
                             check_timeout_ms);
  if (reply == nullptr) g_error("casing_bench: the floor's call failed");
  g_autoptr(GVariant) items = g_variant_get_child_value(reply, detectors ? 0 : 1);
  // Compared with items, not expected_records(): a reply for 16 ports lists all 16, and picking
  // the 8 casing ports is the reader's work.
  if (g_variant_n_children(items) != static_cast<gsize>(current_.items)) {
    g_error("casing_bench: the floor's reply has %zu items, expected %d",
            g_variant_n_children(items), current_.items);
  }
}

// Blocks until the reply or the timeout. The caller owns the returned reference; a failure gives
// null with no reason, as no GError is passed.
GVariant *floor_call(GDBusConnection *connection, const char *bus_name, const char *object_path,
                     const char *interface_name, const char *method, int timeout) {
  return g_dbus_connection_call_sync(connection, bus_name, object_path, interface_name, method,
                                     nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
                                     nullptr);
}

env &the_env() {
  return *instance;
}

// The constructor records the calling thread as the only one that may call apply().
void make_env(const std::vector<std::string> &plugin_paths) {
  instance = std::make_unique<env>(plugin_paths);
}

// Runs the plugins' cleanup at a point main() chooses, not during static destruction.
void destroy_env() {
  instance.reset();
}

}  // namespace bench
