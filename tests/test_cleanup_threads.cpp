// SPDX-License-Identifier: MIT
// Slot 1 from a thread other than the one that runs the plugin's main
// context: a host whose loop has a thread of its own calls slot 0 there and
// slot 1 from wherever it is done. Whatever the loop thread is doing at that
// moment (a presence handler, the property reload), the plugin ends stopped:
// no proxy, no reload, the answers of a plugin that is not started. The tsan
// preset runs these too, and must find no race in the plugin.
#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "plugin_test.h"

namespace vtest {
namespace {

namespace contract = velk::contract;

// A thread that runs a main context of its own as its thread-default, as a
// host's loop thread does; run() carries a function out there.
class loop_thread {
 public:
  loop_thread()
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
          g_main_context_push_thread_default(context_);
          g_main_loop_run(loop_);
          // What GIO left behind (a watch's teardown, a cancelled call).
          while (g_main_context_iteration(context_, FALSE)) {
          }
          g_main_context_pop_thread_default(context_);
        }) {}
  ~loop_thread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  loop_thread(const loop_thread &) = delete;
  loop_thread &operator=(const loop_thread &) = delete;

  // Runs f in the loop thread, after whatever it is dispatching now, and
  // waits for it. False when that takes longer than a test's patience.
  bool run(std::function<void()> f) {
    std::future<void> done;
    {
      // The job goes through a mutex of ours: TSan cannot see GLib's hand-over.
      std::lock_guard lock(jobs_mu_);
      jobs_.emplace_back(std::move(f));
      done = jobs_.back().get_future();
    }
    g_main_context_invoke(context_, run_next, this);
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  static gboolean run_next(gpointer data) {
    auto *self = static_cast<loop_thread *>(data);
    std::packaged_task<void()> job;
    {
      std::lock_guard lock(self->jobs_mu_);
      job = std::move(self->jobs_.front());
      self->jobs_.pop_front();
    }
    job();
    return G_SOURCE_REMOVE;
  }

  GMainContext *context_;
  GMainLoop *loop_;
  std::mutex jobs_mu_;
  std::deque<std::packaged_task<void()>> jobs_;  // guarded by jobs_mu_
  std::thread thread_;
};

class cleanup_from_another_thread : public plugin_test {
 protected:
  void SetUp() override {
    plugin_test::SetUp();
    loop_ = std::make_unique<loop_thread>();
  }
  // The loop thread ends before the bus and the services do.
  void TearDown() override {
    loop_.reset();
    plugin_test::TearDown();
  }

  // Slot 0 in the loop thread; waits for the first report on both names.
  void start_in_loop() {
    clear_captured_log();
    ASSERT_TRUE(loop_->run([this] { EXPECT_EQ(api().init(), 0); }));
    ASSERT_NO_FATAL_FAILURE(
        wait_for("the first report on both names", [this] { return env().first_report_seen(); }));
  }
  // Lets the loop thread finish what it had begun: a handler held in a slow
  // syslog, and what it queued meanwhile.
  void settle_loop() {
    ASSERT_TRUE(loop_->run([] {})) << "the loop thread is stuck";
    ASSERT_TRUE(loop_->run([] {}));
  }
  // The answers of a plugin that is not started, and the bus calls they
  // make: none.
  void expect_stopped() {
    const sim::call_counts before = sim().counts();
    EXPECT_EQ(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY);
    EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
    const values_result values = get_values();
    EXPECT_EQ(values.result, CASING_NO_DATA);
    EXPECT_TRUE(values.out_untouched);
    const sim::call_counts after = sim().counts();
    EXPECT_EQ(after.get_detector_states, before.get_detector_states);
    EXPECT_EQ(after.get_port_props, before.get_port_props);
  }

  std::unique_ptr<loop_thread> loop_;
};

// casd's appeared handler is held in a slow syslog (the line it writes before
// it takes the lock) while slot 1 runs in the test's thread; or io2d's is, and
// casd's event waits behind it in the loop thread. Either way casd's handler
// runs across or after slot 1.
struct held_case {
  const char *label;
  bool casd_held;  // else io2d's handler is held, and casd's waits behind it
};

const held_case held_cases[] = {
    {.label = "handler_across_slot_1", .casd_held = true},
    {.label = "handler_after_slot_1", .casd_held = false},
};

class handler_and_slot_1 : public cleanup_from_another_thread,
                           public ::testing::WithParamInterface<held_case> {};

TEST_P(handler_and_slot_1, leave_the_plugin_stopped) {
  // Without NumDetectors a proxy would also start the property reload.
  sim().set_num_detectors(num_detectors_absent());
  sim().set_ports({casing_port("casing0", false)});
  ASSERT_NO_FATAL_FAILURE(start_in_loop());

  const log_line held = GetParam().casd_held ? appeared_line(contract::casd.bus_name)
                                             : appeared_line(contract::io2d.bus_name);
  hold_next_line(held);
  if (GetParam().casd_held) {
    sim().casd_appear();
  } else {
    sim().io2d_appear();
  }
  ASSERT_NO_FATAL_FAILURE(wait_for("a handler held in syslog", [] { return line_held(); }));
  if (!GetParam().casd_held) sim().casd_appear();

  api().cleanup();
  release_held_line();
  ASSERT_NO_FATAL_FAILURE(settle_loop());

  ASSERT_NO_FATAL_FAILURE(expect_stopped());
  EXPECT_EQ(get_all_calls(sim()), 0u) << "no proxy was built, so nothing loaded casd's properties";

  // Stopped for good: casd leaving and coming back changes nothing.
  sim().casd_vanish();
  sim().casd_appear();
  ASSERT_NO_FATAL_FAILURE(settle_loop());
  ASSERT_NO_FATAL_FAILURE(expect_stopped());
  EXPECT_EQ(get_all_calls(sim()), 0u);

  // And slot 0 starts it again.
  ASSERT_NO_FATAL_FAILURE(start_in_loop());
  EXPECT_NE(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY) << "a proxy again";
  ASSERT_TRUE(loop_->run([this] { api().cleanup(); }));
}

INSTANTIATE_TEST_SUITE_P(cases, handler_and_slot_1, ::testing::ValuesIn(held_cases), case_label{});

// Slot 1 and slot 0 again, round after round, from the test's thread while
// both services flap and casd refuses its properties (so the reload retries
// and has a GetAll in flight at any moment).
TEST_F(cleanup_from_another_thread, while_the_services_flap) {
  sim().set_detectors({{"lid", true}});
  sim().set_ports({casing_port("casing0", false)});
  sim().set_properties_mode(sim::reply_mode::error);
  sim().casd_appear();
  sim().io2d_appear();

  std::atomic<bool> flapping{true};
  std::thread flapper([&] {
    for (unsigned i = 0; flapping.load(); ++i) {
      if (i % 2 == 0) {
        sim().casd_vanish();
        sim().casd_appear();
      } else {
        sim().io2d_vanish();
        sim().io2d_appear();
      }
    }
  });

  constexpr int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t loads = get_all_calls(sim());
    ASSERT_TRUE(loop_->run([this] { EXPECT_EQ(api().init(), 0); }));
    // Until casd has been asked for its properties by this round's proxy or
    // reload, so that a reload may be running when slot 1 comes.
    ASSERT_NO_FATAL_FAILURE(
        wait_for("a GetAll of this round", [&] { return get_all_calls(sim()) > loads; }));
    api().cleanup();
  }
  flapping = false;
  flapper.join();
  ASSERT_NO_FATAL_FAILURE(settle_loop());
  ASSERT_NO_FATAL_FAILURE(expect_stopped());
  // No watch outlived slot 1 either.
  sim().set_properties_mode(sim::reply_mode::normal);
  sim().casd_vanish();
  sim().casd_appear();
  ASSERT_NO_FATAL_FAILURE(settle_loop());
  ASSERT_NO_FATAL_FAILURE(expect_stopped());
}

}  // namespace
}  // namespace vtest
