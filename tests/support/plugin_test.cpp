// SPDX-License-Identifier: MIT
#include "plugin_test.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace vtest {

// The checks come before the environment is built, because building it takes the process's one
// system bus. If one fails, env_ stays null, which TearDown allows for.
void plugin_test::SetUp() {
  // GIO's system bus and the plugin's statics are per process.
  ASSERT_FALSE(system_bus::taken())
      << "each test needs a process of its own: run the suites through ctest, or one test at a "
         "time with --gtest_filter";
  ASSERT_TRUE(syslog_capture_bound())
      << "the executable does not export the syslog hooks (link velk-test-syslog-hooks, "
         "ENABLE_EXPORTS)";
  env_ = activatable_bus ? std::make_unique<environment>(sim::private_bus::with_activation{})
                         : std::make_unique<environment>();
  host().set_wait_failure_reporter([](const std::string &) {});  // the waits below report
}

void plugin_test::TearDown() {
  // Printed first, since diagnostics() reads the journal through env_.
  if (HasFailure() && env_) std::cerr << diagnostics();
  // The faults were installed through the host's dl_handle, so they go before env_ unloads the
  // plugin.
  faults_.reset();
  env_.reset();
}

void plugin_test::start() {
  ASSERT_EQ(host().init(), 0);
  ASSERT_NO_FATAL_FAILURE(
      wait_for("the first report on both names", [this] { return env_->first_report_seen(); }));
  // The names may report in either order, but an extra line fails the match as well.
  ASSERT_THAT(captured_log(), ::testing::UnorderedElementsAreArray(env_->first_report()));
  clear_captured_log();
  sim().reset_counts();
}

// FAIL() returns only from this function, so a caller that must stop needs ASSERT_NO_FATAL_FAILURE
// around the call.
void plugin_test::wait_for(const std::string &what, const std::function<bool()> &done) {
  if (!host().wait_until(what, done, wait_timeout)) FAIL() << "timed out waiting for " << what;
}

bool plugin_test::wait_until(const std::string &what, const std::function<bool()> &done) {
  return wait_until(what, done, wait_timeout);
}

bool plugin_test::wait_until(const std::string &what, const std::function<bool()> &done,
                             std::chrono::milliseconds timeout) {
  const bool met = host().wait_until(what, done, timeout);
  if (!met) ADD_FAILURE() << "timed out after " << timeout.count() << " ms waiting for " << what;
  return met;
}

// Counts lines logged before the call too: if one is already there, count 1 returns at once and
// waiting for another takes count 2.
void plugin_test::wait_for_line(const log_line &line, std::size_t count) {
  std::ostringstream what;
  what << count << " x " << line;
  wait_for(what.str(), [&] { return count_lines(line) >= count; });
}

void plugin_test::set_one(const velk::contract::service_address &service, bool want) {
  // Compares addresses, not contents: service must be the contract's own object, and anything but
  // casd is handled as io2d.
  const bool casd = &service == &velk::contract::casd;
  const bool now = casd ? sim().casd_present() : sim().io2d_present();
  // Without a change no new line would be logged, and the wait below would run into its timeout.
  if (want == now) return;
  const log_line line = presence_line(service, want);
  // Taken before the change, so that lines of earlier changes do not end the wait: with 2 in the
  // log, it waits for the third.
  const std::size_t before = count_lines(line);
  if (casd) {
    want ? sim().casd_appear() : sim().casd_vanish();
  } else {
    want ? sim().io2d_appear() : sim().io2d_vanish();
  }
  std::ostringstream what;
  what << line;
  wait_for(what.str(), [&] { return count_lines(line) > before; });
}

// One service after the other: the plugin has logged casd's change before io2d's begins, and a
// failed wait for casd leaves io2d as it was.
void plugin_test::set_presence(bool casd, bool io2d) {
  ASSERT_NO_FATAL_FAILURE(set_one(velk::contract::casd, casd));
  ASSERT_NO_FATAL_FAILURE(set_one(velk::contract::io2d, io2d));
}

values_result plugin_test::get_values(uint32_t type, int timeout) {
  return vtest::get_values(api(), type, timeout);
}

// Needs the environment from SetUp, and affects only the first loaded build, whose handle
// dl_handle() gives by default.
void plugin_test::install_faults() {
  faults_ = std::make_unique<alloc_faults>();
  std::string error;
  ASSERT_TRUE(faults_->install(host().dl_handle(), error)) << error;
}

}  // namespace vtest
