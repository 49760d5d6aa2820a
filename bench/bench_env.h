// SPDX-License-Identifier: MIT
// What every benchmark stands on: the tests' environment (a private system
// bus, the simulated casd and io2d on it, the plugin loaded as a host loads
// it), and the "floor": the same reads done with bare GIO on the same bus,
// against the same services.
//
// Made once per process, on the main thread, before any benchmark runs. The
// main thread owns the host's main context (the plugin's presence handlers
// and both proxies' property updates are dispatched there), so everything
// that changes the services' data runs on it: Google Benchmark calls Setup
// callbacks and thread 0 of every run on the main thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "environment.h"
#include "glib_ptr.h"
#include "sim_services.h"
#include "velk-casing.h"

namespace bench {

// The data the services are publishing for the benchmark about to run.
struct config {
  enum class path { detectors, ports } what = path::detectors;
  int items = 0;  // detectors, or ports (of which half are casing ports)
  bool operator==(const config &) const = default;
};

// Casing ports among n ports: every even-numbered one, so one of one.
constexpr int casing_ports_of(int n) {
  return (n + 1) / 2;
}

class env {
 public:
  // Loads every build in plugin_paths (the first is "the plugin"; more are
  // for comparing builds side by side in one run) and starts each one.
  explicit env(const std::vector<std::string> &plugin_paths);
  ~env();
  env(const env &) = delete;
  env &operator=(const env &) = delete;

  // Publishes c (if it is not published already), waits until the plugin
  // builds and the floor proxy all see it, and checks that one slot-5 call returns
  // exactly the records c implies. Aborts with a message on any mismatch:
  // a figure measured on the wrong path is worse than none. Main thread only.
  void apply(const config &c);
  const config &current() const { return current_; }
  // Records slot 5 returns for the current config.
  int expected_records() const;

  std::size_t plugin_count() const { return host().plugin_count(); }
  const casing_plugin_api &api(std::size_t i = 0) const { return host().api(i); }
  const std::string &plugin_path(std::size_t i = 0) const { return host().path(i); }
  GDBusConnection *connection() const { return env_->bus().connection(); }
  GDBusProxy *floor_proxy() const { return floor_proxy_.get(); }

 private:
  const vtest::plugin_host &host() const { return env_->host(); }
  void check_values(const casing_plugin_api &api) const;
  void check_floor() const;

  // Released in the destructor's order, not the members'.
  std::unique_ptr<vtest::environment> env_;  // its host's context is main's thread-default
  GThread *main_thread_;
  velk::object_ptr<GDBusProxy> floor_proxy_;  // casd, no flags, like the plugin's
  config current_{config::path::detectors, -1};
};

// The one env of the process, made by main().
env &the_env();
void make_env(const std::vector<std::string> &plugin_paths);
void destroy_env();

// The floor's calls: the same members, with the plugin's arguments (no
// parameters, no flags, no reply type), straight on the connection.
GVariant *floor_call(GDBusConnection *connection, const char *bus_name, const char *object_path,
                     const char *interface_name, const char *method, int timeout);

}  // namespace bench
