// SPDX-License-Identifier: MIT
// The GoogleTest fixture of the plugin's suites (unit and reliability): a
// fresh environment in every test process (ctest runs each test in a process
// of its own, so the plugin's static state starts at zero).
//
// Case tables: one struct per table, rows written with designated
// initializers, and a `label` field (snake_case) that names the instance
// (case_label); every table is instantiated as "cases".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "alloc_faults.h"
#include "case_label.h"
#include "contract.h"
#include "contract_lines.h"
#include "environment.h"
#include "records.h"
#include "service_data.h"

namespace vtest {

// The timeout of calls that are meant to be answered: long, so that only a
// broken service makes it matter.
inline constexpr int answered_timeout_ms = 5000;
// The timeout of calls that are meant to time out, against a longer delay.
inline constexpr int short_timeout_ms = 200;
inline constexpr unsigned longer_delay_ms = 3000;

class plugin_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  environment &env() { return *env_; }
  sim::services &sim() { return env_->sim(); }
  plugin_host &host() { return env_->host(); }
  const casing_plugin_api &api() { return env_->host().api(); }

  // Slot 0, then waits until GIO has given the plugin each name's first state
  // and checks the lines that says: "appeared" for a service the simulator
  // owns, "No name" for one it does not. Clears the captured log and the
  // simulator's call counts after that. Use with ASSERT_NO_FATAL_FAILURE.
  void start();

  // Iterates the host's context until done() holds, for at most
  // wait_timeout. wait_for fails the test fatally when it never does (use
  // with ASSERT_NO_FATAL_FAILURE); wait_until adds a failure and returns
  // false. TearDown then prints the simulator's journal and the captured log.
  void wait_for(const std::string &what, const std::function<bool()> &done);
  bool wait_until(const std::string &what, const std::function<bool()> &done);
  bool wait_until(const std::string &what, const std::function<bool()> &done,
                  std::chrono::milliseconds timeout);
  // Waits until the captured log holds line (count times in all).
  void wait_for_line(const log_line &line, std::size_t count = 1);

  // Makes each service present or absent and waits until the plugin has
  // handled the change (its presence line is logged in the handler, and the
  // handler has returned when the wait sees it). Use with
  // ASSERT_NO_FATAL_FAILURE.
  void set_presence(bool casd, bool io2d);

  // Slot 5, with the array copied out and released.
  values_result get_values(uint32_t type = CASING_TYPE, int timeout = answered_timeout_ms);

  // Fault injection at the plugin's own malloc and strdup. Use with
  // ASSERT_NO_FATAL_FAILURE.
  void install_faults();
  alloc_faults &faults() { return *faults_; }

  std::string diagnostics() const { return env_->diagnostics(); }

  // How long the waits above wait.
  std::chrono::milliseconds wait_timeout = std::chrono::seconds(10);
  // Set before SetUp: the bus can start services (env().bus().service_dir()).
  bool activatable_bus = false;

 private:
  void set_one(const velk::contract::service_address &service, bool want);

  std::unique_ptr<environment> env_;
  std::unique_ptr<alloc_faults> faults_;
};

}  // namespace vtest
