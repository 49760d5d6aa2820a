// SPDX-License-Identifier: MIT
// The host guide's threaded host, built from docs/host-guide.md itself and run
// as a process: its readers' first answers are each scenario's, SIGINT ends
// it with slot 1 called and status 0, and while the services flap each state
// is answered by both slots and nothing outside those states is. Under the
// asan and tsan presets a leaked record or a race fails the run.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "private_bus.h"

namespace {

using namespace std::chrono_literals;

// Generous: sanitizer builds start slowly. Nothing waits this long unless
// something is broken.
constexpr auto deadline = 30s;
// Runs of the host per scenario: each one's first answers must be right.
constexpr int runs = 10;
// Rounds of the flapping services.
constexpr int flaps = 5;

const std::string host_path = VELK_GUIDE_THREADED_HOST;
const std::string sim_path = VELK_GUIDE_SIM;
const std::string scenarios = VELK_GUIDE_SCENARIOS;

// What slot 3 and slot 5 answer in one state of the services, as the host
// prints them.
struct answers {
  std::string items;
  std::string values;
};

struct scenario_case {
  const char *label;
  const char *scenario;  // in sim/scenarios, served by casing-sim; null: no bus at all
  answers first;
};

const scenario_case scenario_cases[] = {
    {.label = "detectors",
     .scenario = "detectors.ini",
     .first = {"slot 3: 2", "slot 5: 2: 1 front-cover true, 2 rear-cover false"}},
    {.label = "fallback",
     .scenario = "fallback.ini",
     .first = {"slot 3: 2", "slot 5: 2: 1 DI1 true, 2 DI3 false"}},
    // Slot 3 counts NumDetectors; slot 5's detector call fails and io2d answers.
    {.label = "casd_failing",
     .scenario = "casd-failing.ini",
     .first = {"slot 3: 2", "slot 5: 1: 1 DI7 true"}},
    {.label = "no_bus", .scenario = nullptr, .first = {"slot 3: -1", "slot 5: -1"}},
};

// One process of the host, on a bus, with casing-sim (or nothing) serving.
class threaded_host : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
  }
  void TearDown() override {
    host_.reset();
    sim_.reset();
    bus_.reset();
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // A private bus with casing-sim serving scenario on it; null: no bus.
  void serve(const char *scenario) {
    bus_.emplace();
    address_ = bus_->address();
    if (scenario == nullptr) {
      // The address names a socket nobody listens on.
      bus_->stop();
      return;
    }
    sim_.emplace("casing-sim",
                 std::vector<std::string>{sim_path, "--scenario", scenarios + "/" + scenario},
                 std::vector<vtest::env_change>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, ctx_);
    ASSERT_TRUE(sim_->expect_out("ready ", deadline)) << sim_->transcript();
  }

  void start_host() {
    // ThreadSanitizer waits a second at every exit unless told not to.
    const char *tsan = std::getenv("TSAN_OPTIONS");
    host_.emplace("threaded_host", std::vector<std::string>{host_path},
                  std::vector<vtest::env_change>{
                      {"DBUS_SYSTEM_BUS_ADDRESS", address_},
                      {"G_DEBUG", "fatal-warnings"},
                      {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"}},
                  ctx_);
  }

  // Waits until both slots have printed a, in either order.
  void expect_answers(const answers &a, const std::string &when) {
    ASSERT_TRUE(host_->expect_out_all({a.items, a.values}, deadline))
        << "no '" << a.items << "' and '" << a.values << "' " << when << "\n"
        << host_->transcript();
  }

  // SIGINT, then the host's clean end: slot 1 called, status 0.
  void interrupt() {
    host_->signal(SIGINT);
    const std::optional<int> status = host_->finish(deadline);
    ASSERT_TRUE(status) << "the host did not end on SIGINT\n" << host_->transcript();
    EXPECT_EQ(*status, 0) << host_->transcript();
    ASSERT_FALSE(host_->out_lines().empty()) << host_->transcript();
    EXPECT_EQ(host_->out_lines().back(), "stopped") << host_->transcript();
  }

  GMainContext *ctx_ = nullptr;
  std::optional<sim::private_bus> bus_;
  std::string address_;
  std::optional<vtest::child> sim_;
  std::optional<vtest::child> host_;
};

class first_answers : public threaded_host, public ::testing::WithParamInterface<scenario_case> {};

TEST_P(first_answers, are_the_scenarios_on_every_run_and_sigint_ends_the_host) {
  const scenario_case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(c.scenario));
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(expect_answers(c.first, "first"));
    // The readers' first lines are their first answers: the host waited.
    const std::vector<std::string> &lines = host_->out_lines();
    const std::set<std::string> firsts(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(firsts, (std::set<std::string>{c.first.items, c.first.values}))
        << host_->transcript();
    ASSERT_NO_FATAL_FAILURE(interrupt());
    EXPECT_EQ(host_->out_lines().size(), 3U) << host_->transcript();
    // Only the no-bus case has something to say on stderr.
    if (c.scenario != nullptr) {
      EXPECT_EQ(host_->err(), "") << host_->transcript();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(cases, first_answers, ::testing::ValuesIn(scenario_cases),
                         vtest::case_label());

TEST(threaded_host_source, has_a_row_for_every_shipped_scenario) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDir) dir = g_dir_open(scenarios.c_str(), 0, &error);
  ASSERT_TRUE(dir) << error->message;
  int shipped = 0;
  while (const char *name = g_dir_read_name(dir)) {
    if (!g_str_has_suffix(name, ".ini")) continue;
    ++shipped;
    const bool found = std::any_of(
        std::begin(scenario_cases), std::end(scenario_cases),
        [&](const scenario_case &c) { return c.scenario && std::string(c.scenario) == name; });
    EXPECT_TRUE(found) << name << " has no row in scenario_cases";
  }
  EXPECT_GT(shipped, 0);
}

// A change of the services and what both slots answer once it has taken
// effect.
struct flap_step {
  const char *command;  // to casing-sim
  answers then;
};

// From fallback.ini: casd without detectors, casing ports on io2d.
const answers ports = {"slot 3: 2", "slot 5: 2: 1 DI1 true, 2 DI3 false"};
const flap_step flap_steps[] = {
    {.command = "vanish io2d", .then = {"slot 3: 0", "slot 5: 0"}},
    {.command = "vanish casd", .then = {"slot 3: -1", "slot 5: -1"}},
    {.command = "appear both", .then = ports},
};

TEST_F(threaded_host, answers_each_state_while_the_services_flap_and_nothing_else) {
  ASSERT_NO_FATAL_FAILURE(serve("fallback.ini"));
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_NO_FATAL_FAILURE(expect_answers(ports, "first"));
  std::set<std::string> allowed = {ports.items, ports.values, "stopped"};
  for (int round = 0; round < flaps; ++round) {
    for (const flap_step &step : flap_steps) {
      SCOPED_TRACE(std::string(step.command) + ", round " + std::to_string(round));
      ASSERT_TRUE(sim_->send(step.command));
      ASSERT_TRUE(sim_->expect_out(std::string("ok ") + step.command, deadline))
          << sim_->transcript();
      ASSERT_NO_FATAL_FAILURE(expect_answers(step.then, std::string("after ") + step.command));
      allowed.insert({step.then.items, step.then.values});
    }
  }
  ASSERT_NO_FATAL_FAILURE(interrupt());
  // Between two states a reader may see either; never anything else.
  for (const std::string &line : host_->out_lines()) {
    EXPECT_TRUE(allowed.count(line)) << "'" << line << "' belongs to no state\n"
                                     << host_->transcript();
  }
  EXPECT_EQ(host_->err(), "") << host_->transcript();
}

}  // namespace
