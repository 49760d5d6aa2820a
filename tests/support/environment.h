// SPDX-License-Identifier: MIT
// What every test, tool host and benchmark of ours stands on: the process's
// private system bus, the simulated casd and io2d on it, and the built plugin
// loaded by a host on the calling thread (which must iterate its context).
// One per process: GIO's system bus singleton is bound to the first bus.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "sim_services.h"
#include "syslog_capture.h"
#include "system_bus.h"

namespace vtest {

// $VELK_CASING_PLUGIN when set, else the build's plugin.
std::string plugin_under_test();

class environment {
 public:
  // Neither service is on the bus yet, no build is started.
  explicit environment(const std::vector<std::string> &plugin_paths = {plugin_under_test()});
  // The same on a bus that can start services (bus().service_dir()).
  explicit environment(sim::private_bus::with_activation activation);
  environment(const environment &) = delete;
  environment &operator=(const environment &) = delete;

  system_bus &bus() { return bus_; }
  sim::services &sim() { return sim_; }
  const sim::services &sim() const { return sim_; }
  plugin_host &host() { return host_; }

  // The lines of the plugin's first report on both names for the services'
  // presence now ("appeared" or "No name"), and whether the captured log
  // holds a first report (of either kind) on each name.
  std::vector<log_line> first_report() const;
  bool first_report_seen() const;

  // The newest lines of the captured log and of the simulator's journal.
  std::string diagnostics(std::size_t newest = 60) const;

 private:
  system_bus bus_;
  sim::services sim_;
  plugin_host host_;
};

}  // namespace vtest
