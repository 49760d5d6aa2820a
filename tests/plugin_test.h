// The fixture of the plugin's suites: a private system bus, the simulated
// casd and io2d on it, and the built plugin loaded by a host, all fresh in
// every test process (ctest runs each test in a process of its own, so the
// plugin's static state starts at zero).
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_faults.h"
#include "contract.h"
#include "plugin_host.h"
#include "sim_services.h"
#include "syslog_capture.h"
#include "system_bus.h"
#include "velk-casing.h"

namespace vtest {

// The timeout of calls that are meant to be answered: long, so that only a
// broken service makes it matter.
inline constexpr int answered_timeout_ms = 5000;
// The timeout of calls that are meant to time out, against a longer delay.
inline constexpr int short_timeout_ms = 200;
inline constexpr unsigned longer_delay_ms = 3000;

// The plugin's log lines, as a host's syslog receives them.
log_line appeared_line(const char *bus_name);  // LOG_DEBUG
log_line lost_line(const char *bus_name);      // LOG_WARNING
log_line no_name_line(const char *bus_name);   // LOG_INFO
log_line out_of_memory_line();                 // LOG_ERR
log_line proxy_down_line();                    // LOG_ERR
// The GError message after it is GIO's (or the service's) text.
inline constexpr const char call_failed_prefix[] = "libvelk-casing, DBus call failed: ";

// One slot-5 record, copied out of the plugin's array.
struct record {
  int32_t index = 0;
  std::string name;
  bool state = false;
  bool operator==(const record &) const = default;
};
std::ostream &operator<<(std::ostream &os, const record &r);

struct values_result {
  int result = 0;
  std::vector<record> records;  // when result > 0
  bool out_untouched = true;    // the caller's array pointer still holds what it held
};

// Simulated data.
sim::num_detectors num_detectors_value(int32_t value);
sim::num_detectors num_detectors_absent();
sim::num_detectors num_detectors_other(GVariant *value);  // sunk by the simulator
// A port with a single true "casing" label, and one with only other labels.
sim::port casing_port(const std::string &name, bool flag);
sim::port plain_port(const std::string &name, bool flag);

// Names the instances of a table of cases after their `label` field.
struct case_label {
  template <class row>
  std::string operator()(const ::testing::TestParamInfo<row> &info) const {
    return info.param.label;
  }
};

class plugin_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::services &sim() { return *sim_; }
  plugin_host &host() { return *host_; }
  const casing_plugin_api &api() { return host_->api(); }

  // Slot 0, then waits until GIO has given the plugin each name's first state
  // and checks the lines that says: "appeared" for a service the simulator
  // owns, "No name" for one it does not. Clears the captured log and the
  // simulator's call counts after that. Use with ASSERT_NO_FATAL_FAILURE.
  void start();

  // Iterates the host's context until done() holds; fails the test with
  // what, the simulator's journal and the captured log when it never does.
  // Use with ASSERT_NO_FATAL_FAILURE.
  void wait_for(const std::string &what, const std::function<bool()> &done);
  // Waits until the captured log holds line (count times in all).
  void wait_for_line(const log_line &line, std::size_t count = 1);

  // Slot 5, with the array copied out and released.
  values_result get_values(uint32_t type = CASING_TYPE, int timeout = answered_timeout_ms);

  // Fault injection at the plugin's own malloc and strdup. Use with
  // ASSERT_NO_FATAL_FAILURE.
  void install_faults();
  alloc_faults &faults() { return *faults_; }

  // The simulator's journal and the captured log.
  std::string diagnostics() const;

 private:
  std::unique_ptr<system_bus> bus_;
  std::unique_ptr<sim::services> sim_;
  std::unique_ptr<plugin_host> host_;
  std::unique_ptr<alloc_faults> faults_;
};

}  // namespace vtest
