// SPDX-License-Identifier: MIT
// A hung service, one that takes calls and never answers: every reading
// call still returns, after its timeout, with the fallback taken; a vanish
// during a hung call waits for it and then completes; casing_cleanup
// returns.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test.h"
#include "watchdog.h"

namespace reliability {
namespace {

constexpr int hung_timeout_ms = 400;
// GIO's message for a call that ran out its timeout.
constexpr char timed_out_message[] = "Timeout was reached";

using vtest::casing_port;
using vtest::record;
using vtest::values_result;

// A reading call in a thread of its own, so that the host's main thread can
// go on iterating (and the test can look at the plugin) while it hangs.
class background_call {
 public:
  explicit background_call(const casing_plugin_api &api, int timeout)
      : thread_([this, &api, timeout] {
          result_ = vtest::get_values(api, CASING_TYPE, timeout);
          done_.store(true);
        }) {}
  ~background_call() { thread_.join(); }
  bool done() const { return done_.load(); }
  const values_result &result() const { return result_; }  // once done()

 private:
  std::atomic<bool> done_{false};
  values_result result_;  // written by the thread before done_
  std::thread thread_;
};

class hung : public vtest::plugin_test {
 protected:
  hung() { wait_timeout = std::chrono::seconds(20); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plugin_test::SetUp());
    ASSERT_NO_FATAL_FAILURE(start());
    sim().set_detectors({{"lid", true}, {"panel", false}});
  }

  GMutex *casd_lock() {
    return static_cast<GMutex *>(dlsym(host().dl_handle(), "g__proxy_casd_lock"));
  }

  // True when the plugin holds its casd lock now (a reader inside its bus call).
  bool casd_lock_held() {
    GMutex *m = casd_lock();
    if (!g_mutex_trylock(m)) return true;
    g_mutex_unlock(m);
    return false;
  }

  watchdog dog_{std::chrono::seconds(60), "hung-service test"};
};

enum class io2d_is { absent, casing_port, no_casing_port, hung };

struct hung_case {
  const char *label;
  bool casd_present = true;
  bool casd_hangs = true;  // casd publishes two detectors either way
  io2d_is io2d = io2d_is::absent;
  int threads = 1;  // concurrent callers of slot 5
  int slot5 = CASING_NO_DATA;
  bool port_record = false;    // slot 5 gives the io2d port's record
  unsigned timeouts_each = 0;  // "Timeout was reached" lines per slot-5 call
};

void PrintTo(const hung_case &c, std::ostream *os) {
  *os << c.label;
}

class hung_reads : public hung, public ::testing::WithParamInterface<hung_case> {};

TEST_P(hung_reads, each_call_returns_after_its_timeout_with_the_fallback) {
  const hung_case &c = GetParam();
  sim::services &s = sim();
  if (c.casd_hangs) s.set_detector_mode(sim::reply_mode::hang);
  if (!c.casd_hangs) s.set_num_detectors(vtest::num_detectors_value(0));
  s.set_ports(
      c.io2d == io2d_is::no_casing_port
          ? std::vector<sim::port>{{.name = "relay", .number = 1, .flag = true, .labels = {}}}
          : std::vector<sim::port>{casing_port("lid switch", false)});
  if (c.io2d == io2d_is::hung) s.set_port_mode(sim::reply_mode::hang);
  ASSERT_NO_FATAL_FAILURE(set_presence(c.casd_present, c.io2d != io2d_is::absent));
  vtest::clear_captured_log();
  s.reset_counts();

  std::vector<std::unique_ptr<background_call>> calls;
  for (int i = 0; i < c.threads; ++i)
    calls.push_back(std::make_unique<background_call>(api(), hung_timeout_ms));
  ASSERT_TRUE(wait_until("every slot-5 call to return", [&] {
    for (const auto &call : calls)
      if (!call->done()) return false;
    return true;
  }));

  for (const auto &call : calls) {
    const values_result &r = call->result();
    EXPECT_EQ(r.result, c.slot5);
    EXPECT_EQ(r.out_untouched, c.slot5 <= 0);
    if (c.port_record) {
      EXPECT_EQ(r.records, (std::vector<record>{{1, "lid switch", true}}));
    }
  }
  EXPECT_EQ(vtest::count_lines(vtest::call_failed_line(timed_out_message)),
            c.timeouts_each * static_cast<unsigned>(c.threads));
  // Every call reached the hung service and was never answered.
  const sim::call_counts n = s.counts();
  if (c.casd_present && c.casd_hangs) {
    EXPECT_EQ(n.get_detector_states, static_cast<unsigned>(c.threads));
  }
  if (c.io2d == io2d_is::hung) {
    EXPECT_EQ(n.get_port_props, static_cast<unsigned>(c.threads));
  }

  // Slot 3 reads casd's cache only, so a hung casd cannot hold it up; a
  // hung io2d makes it time out into "no casing port".
  if (c.casd_present && c.casd_hangs) {
    EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, hung_timeout_ms), 2);
    EXPECT_EQ(api().get_supported_types(hung_timeout_ms), CASING_TYPE);
  } else if (c.io2d == io2d_is::hung) {
    EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, hung_timeout_ms),
              c.casd_present ? CASING_NONE : CASING_NO_DATA);
    EXPECT_EQ(api().get_supported_types(hung_timeout_ms), 0u);
  }
}

const hung_case hung_cases[] = {
    {.label = "casd_hung_io2d_has_a_casing_port",
     .io2d = io2d_is::casing_port,
     .slot5 = 1,
     .port_record = true,
     .timeouts_each = 1},
    {.label = "casd_hung_io2d_has_none",
     .io2d = io2d_is::no_casing_port,
     .slot5 = CASING_NO_DATA,
     .timeouts_each = 1},
    {.label = "casd_hung_io2d_absent",
     .io2d = io2d_is::absent,
     .slot5 = CASING_NO_DATA,
     .timeouts_each = 1},
    {.label = "both_hung", .io2d = io2d_is::hung, .slot5 = CASING_NO_DATA, .timeouts_each = 1},
    {.label = "casd_without_detectors_io2d_hung",
     .casd_hangs = false,
     .io2d = io2d_is::hung,
     .slot5 = CASING_NONE,
     .timeouts_each = 0},
    {.label = "casd_absent_io2d_hung",
     .casd_present = false,
     .casd_hangs = false,
     .io2d = io2d_is::hung,
     .slot5 = CASING_NO_DATA,
     .timeouts_each = 0},
    // Four callers queue on the casd lock, each waits out its own timeout.
    {.label = "four_callers_casd_hung_io2d_has_a_casing_port",
     .io2d = io2d_is::casing_port,
     .threads = 4,
     .slot5 = 1,
     .port_record = true,
     .timeouts_each = 1},
    {.label = "four_callers_both_hung",
     .io2d = io2d_is::hung,
     .threads = 4,
     .slot5 = CASING_NO_DATA,
     .timeouts_each = 1},
};

INSTANTIATE_TEST_SUITE_P(cases, hung_reads, ::testing::ValuesIn(hung_cases), vtest::case_label());

TEST_F(hung, a_vanish_during_a_hung_call_waits_for_it_then_completes) {
  sim::services &s = sim();
  s.set_detector_mode(sim::reply_mode::hang);
  s.set_ports({casing_port("lid switch", false)});
  ASSERT_NO_FATAL_FAILURE(set_presence(true, true));
  vtest::clear_captured_log();
  s.reset_counts();

  constexpr int long_timeout_ms = 1500;
  background_call call(api(), long_timeout_ms);
  ASSERT_TRUE(
      wait_until("casd to receive the call", [&] { return s.counts().get_detector_states == 1; }));
  // The reader holds the casd lock across its bus call.
  EXPECT_TRUE(casd_lock_held());

  s.casd_vanish();  // the simulator drops the held call unanswered
  const gint64 vanished_us = g_get_monotonic_time();
  ASSERT_TRUE(wait_until("the vanish to be handled and the call to return", [&] {
    return vtest::count_lines(vtest::lost_line(velk::contract::casd.bus_name)) == 1 && call.done();
  }));
  const gint64 handled_us = g_get_monotonic_time();
  printf("vanish during a hung call of %d ms: handled %.0f ms after the name was released\n",
         long_timeout_ms, static_cast<double>(handled_us - vanished_us) / 1e3);

  // The call ran to its timeout on the proxy it had (not "proxy down"), then
  // fell back to io2d.
  EXPECT_EQ(call.result().result, 1);
  EXPECT_EQ(call.result().records, (std::vector<record>{{1, "lid switch", true}}));
  EXPECT_EQ(vtest::count_lines(vtest::call_failed_line(timed_out_message)), 1u);
  EXPECT_EQ(vtest::count_lines_of(velk::contract::proxy_down), 0u);

  // The vanish completed: no casd proxy is left, so slot 5 goes straight to
  // io2d without a casd call or line.
  vtest::clear_captured_log();
  EXPECT_FALSE(casd_lock_held());
  const values_result after = get_values(CASING_TYPE, hung_timeout_ms);
  EXPECT_EQ(after.result, 1);
  EXPECT_EQ(s.counts().get_detector_states, 1u);
  EXPECT_TRUE(vtest::captured_log().empty());
}

struct cleanup_case {
  const char *label;
  bool call_in_flight = false;
};

void PrintTo(const cleanup_case &c, std::ostream *os) {
  *os << c.label;
}

class hung_cleanup : public hung, public ::testing::WithParamInterface<cleanup_case> {};

TEST_P(hung_cleanup, cleanup_returns_and_leaves_no_proxy) {
  sim::services &s = sim();
  s.set_detector_mode(sim::reply_mode::hang);
  s.set_port_mode(sim::reply_mode::hang);
  s.set_ports({casing_port("lid switch", false)});
  ASSERT_NO_FATAL_FAILURE(set_presence(true, true));
  s.reset_counts();

  std::optional<background_call> call;
  if (GetParam().call_in_flight) {
    call.emplace(api(), 1000);
    ASSERT_TRUE(wait_until("casd to receive the call",
                           [&] { return s.counts().get_detector_states == 1; }));
  }
  host().cleanup();  // waits for the call in flight, if any; the watchdog bounds it
  if (call) {
    ASSERT_TRUE(wait_until("the call to return", [&] { return call->done(); }));
    EXPECT_EQ(call->result().result, CASING_NO_DATA);
    EXPECT_TRUE(call->result().out_untouched);
  }
  // Both proxies are gone: nothing is called any more.
  s.reset_counts();
  EXPECT_EQ(api().get_supported_types(hung_timeout_ms), TYPES_NOT_READY);
  EXPECT_EQ(get_values(CASING_TYPE, hung_timeout_ms).result, CASING_NO_DATA);
  const sim::call_counts n = s.counts();
  EXPECT_EQ(n.get_detector_states + n.get_port_props, 0u);
}

const cleanup_case cleanup_cases[] = {
    {.label = "idle", .call_in_flight = false},
    {.label = "call_in_flight", .call_in_flight = true},
};

INSTANTIATE_TEST_SUITE_P(cases, hung_cleanup, ::testing::ValuesIn(cleanup_cases),
                         vtest::case_label());

}  // namespace
}  // namespace reliability
