// SPDX-License-Identifier: MIT
// Value retrieval (slot 5): the casd detectors as records, or the io2d
// casing ports when casd has no detectors or cannot be read, with the
// failure codes and their log lines.
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "got_patch.h"
#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sent by the simulated casd as its error message and then looked for in the logged line, which
// shows that the GError's own text is passed on.
constexpr const char casd_error_text[] = "detector states unavailable";

// Also makes casd appear. The setups below that build on it change the count or the reply mode
// afterwards, which still comes before the plugin starts.
void two_detectors(sim::services &s) {
  s.set_detectors({{"lid", true}, {"door", false}});
  s.casd_appear();
}
// Sets no detectors, as the callers pass 0 or less and slot 5 then does not ask for the states.
void casd_count(sim::services &s, int32_t n) {
  s.set_num_detectors(num_detectors_value(n));
  s.casd_appear();
}
// The delay turns into a failure just with a short timeout, so a row using this must also set
// short_timeout_ms.
void slow_casd(sim::services &s) {
  two_detectors(s);
  s.set_detector_mode(sim::reply_mode::normal, longer_delay_ms);
}
void failing_casd(sim::services &s) {
  two_detectors(s);
  s.set_error_message(casd_error_text);
  s.set_detector_mode(sim::reply_mode::error);
}
// Two pairs in the reply, but a cached count of n.
void miscounted_casd(sim::services &s, int32_t n) {
  // The count is set last because set_detectors() brings a count of its own, 2 for this list,
  // which n has to replace.
  two_detectors(s);
  s.set_num_detectors(num_detectors_value(n));
}
// With a null body the mode sends a reply of its own choosing. The cached count stays at 2 either
// way, so the states are requested and it is the reply's type that fails the read.
void wrong_type_casd(sim::services &s, GVariant *body) {
  two_detectors(s);
  if (body != nullptr) s.set_detector_raw_reply(body);
  s.set_detector_mode(sim::reply_mode::wrong_type);
}
void one_casing_port(sim::services &s) {
  s.set_ports({plain_port("gpio0", true), casing_port("casing0", false)});
  s.io2d_appear();
}
// The plain port stands between the casing ports, so their ids show whether ids follow the casing
// ports (1, 2) or the reply positions (1, 3).
void two_casing_ports(sim::services &s) {
  s.set_ports(
      {casing_port("casing0", true), plain_port("gpio0", true), casing_port("casing1", false)});
  s.io2d_appear();
}
// Gives the same records as an absent io2d, but here GetPortProps is called once; `port_calls`
// tells the two apart.
void no_casing_port(sim::services &s) {
  s.set_ports({plain_port("gpio0", true)});
  s.io2d_appear();
}

const std::vector<record> detector_records = {{1, "lid", false}, {2, "door", true}};
// casing0 has the opposite state in the two port setups: its flag is false with one casing port,
// giving true here, and true with two, giving false below. Records from the wrong setup therefore
// do not pass.
const std::vector<record> one_port_record = {{1, "casing0", true}};
const std::vector<record> two_port_records = {{1, "casing0", false}, {2, "casing1", true}};

enum class expect_log { nothing, call_failed };

// The defaults describe the quietest outcome: result 0, no log line and no call to either service.
// A row names what differs from that.
struct values_case {
  const char *label;
  void (*setup)(sim::services &);
  // Above 0 it is the number of records. Otherwise it is casd's own count, such as 0 or -3, or -1
  // for a failed read or a missing count.
  int result = 0;
  std::vector<record> records = {};
  expect_log log = expect_log::nothing;
  // Left null in the timeout rows, whose message comes from GLib and not from the simulated
  // service; there just a non-empty message is required.
  const char *call_failed_detail = nullptr;  // part of the logged GError message
  // The two call counts show which path was taken when results agree: "casd_0_io2d_absent" and
  // "casd_0_no_casing_port" both give 0 and differ in `port_calls` alone.
  unsigned detector_calls = 0;
  unsigned port_calls = 0;
  int timeout = answered_timeout_ms;
};

const values_case values_cases[] = {
    {.label = "detectors_state_is_the_negation",
     .setup =
         [](sim::services &s) {
           // Casing ports are on offer as well, yet `port_calls` stays 0: a successful casd read
           // does not look at io2d.
           two_detectors(s);
           two_casing_ports(s);
         },
     .result = 2,
     .records = detector_records,
     .detector_calls = 1},
    {.label = "detectors_in_reply_order",
     .setup =
         [](sim::services &s) {
           // An empty name, a non-ASCII one and one of 300 characters must come through unchanged
           // and in place. An empty name still takes up id 2, and the long one must not be cut to
           // a fixed length.
           s.set_detectors({{"d1", false},
                            {"", true},
                            {"Gehäuse vorne", false},
                            {"d4", false},
                            {std::string(300, 'x'), true}});
           s.casd_appear();
         },
     .result = 5,
     .records = {{1, "d1", true},
                 {2, "", false},
                 {3, "Gehäuse vorne", true},
                 {4, "d4", true},
                 {5, std::string(300, 'x'), false}},
     .detector_calls = 1},
    {.label = "casd_0_one_casing_port",
     .setup =
         [](sim::services &s) {
           casd_count(s, 0);
           one_casing_port(s);
         },
     .result = 1,
     .records = one_port_record,
     .port_calls = 1},
    {.label = "casd_absent_two_casing_ports",
     .setup = two_casing_ports,
     .result = 2,
     .records = two_port_records,
     .port_calls = 1},
    {.label = "casd_times_out_no_casing_port",
     .setup =
         [](sim::services &s) {
           slow_casd(s);
           no_casing_port(s);
         },
     .result = CASING_NO_DATA,
     .log = expect_log::call_failed,
     .detector_calls = 1,
     .port_calls = 1,
     .timeout = short_timeout_ms},
    {.label = "casd_times_out_one_casing_port",
     .setup =
         [](sim::services &s) {
           // The fallback hides the failure from the result, not from the log: the call_failed
           // line is expected along with the port record.
           slow_casd(s);
           one_casing_port(s);
         },
     .result = 1,
     .records = one_port_record,
     .log = expect_log::call_failed,
     .detector_calls = 1,
     .port_calls = 1,
     .timeout = short_timeout_ms},
    {.label = "casd_error_io2d_absent",
     .setup = failing_casd,
     .result = CASING_NO_DATA,
     .log = expect_log::call_failed,
     .call_failed_detail = casd_error_text,
     .detector_calls = 1},
    {.label = "casd_error_one_casing_port",
     .setup =
         [](sim::services &s) {
           failing_casd(s);
           one_casing_port(s);
         },
     .result = 1,
     .records = one_port_record,
     .log = expect_log::call_failed,
     .call_failed_detail = casd_error_text,
     .detector_calls = 1,
     .port_calls = 1},
    {.label = "no_service", .setup = [](sim::services &) {}, .result = CASING_NO_DATA},
    {.label = "casd_0_io2d_absent",
     .setup = [](sim::services &s) { casd_count(s, 0); },
     .result = CASING_NONE},
    {.label = "casd_0_no_casing_port",
     .setup =
         [](sim::services &s) {
           casd_count(s, 0);
           no_casing_port(s);
         },
     .result = CASING_NONE,
     .port_calls = 1},
    {.label = "casd_minus_3_two_casing_ports",
     .setup =
         [](sim::services &s) {
           casd_count(s, -3);
           two_casing_ports(s);
         },
     .result = 2,
     .records = two_port_records,
     .port_calls = 1},
    {.label = "casd_minus_3_io2d_absent",
     .setup = [](sim::services &s) { casd_count(s, -3); },
     .result = -3},
    {.label = "casd_minus_3_no_casing_port",
     .setup =
         [](sim::services &s) {
           casd_count(s, -3);
           no_casing_port(s);
         },
     .result = -3,
     .port_calls = 1},
    {.label = "casd_minus_1_io2d_absent",
     .setup = [](sim::services &s) { casd_count(s, -1); },
     .result = CASING_NO_DATA},
    {.label = "casd_minus_1_two_casing_ports",
     .setup =
         [](sim::services &s) {
           casd_count(s, -1);
           two_casing_ports(s);
         },
     .result = 2,
     .records = two_port_records,
     .port_calls = 1},
    {.label = "casd_without_property_two_casing_ports",
     .setup =
         [](sim::services &s) {
           s.set_num_detectors(num_detectors_absent());
           s.casd_appear();
           two_casing_ports(s);
         },
     .result = 2,
     .records = two_port_records,
     .port_calls = 1},
    {.label = "casd_property_string_is_no_count",
     .setup =
         [](sim::services &s) {
           s.set_num_detectors(num_detectors_other(g_variant_new_string("2")));
           s.casd_appear();
         },
     .result = CASING_NO_DATA},
    // A reply with another number of pairs than the cached count is a failed
    // read, with no line of its own.
    {.label = "fewer_pairs_than_counted",
     .setup = [](sim::services &s) { miscounted_casd(s, 3); },
     .result = CASING_NO_DATA,
     .detector_calls = 1},
    {.label = "more_pairs_than_counted",
     .setup = [](sim::services &s) { miscounted_casd(s, 1); },
     .result = CASING_NO_DATA,
     .detector_calls = 1},
    {.label = "miscounted_then_casing_port",
     .setup =
         [](sim::services &s) {
           miscounted_casd(s, 3);
           one_casing_port(s);
         },
     .result = 1,
     .records = one_port_record,
     .detector_calls = 1,
     .port_calls = 1},
    // A reply of another type: a failed read, no line of its own.
    {.label = "reply_of_another_type",
     .setup = [](sim::services &s) { wrong_type_casd(s, nullptr); },
     .result = CASING_NO_DATA,
     .detector_calls = 1},
    {.label = "reply_with_other_pairs",
     .setup =
         [](sim::services &s) {
           wrong_type_casd(s, g_variant_new_parsed("([('lid', 1), ('door', 0)],)"));
         },
     .result = CASING_NO_DATA,
     .detector_calls = 1},
    {.label = "reply_with_a_value_more",
     .setup =
         [](sim::services &s) {
           wrong_type_casd(s, g_variant_new_parsed("([('lid', true), ('door', false)], 2)"));
         },
     .result = CASING_NO_DATA,
     .detector_calls = 1},
    {.label = "reply_of_another_type_then_casing_port",
     .setup =
         [](sim::services &s) {
           wrong_type_casd(s, nullptr);
           one_casing_port(s);
         },
     .result = 1,
     .records = one_port_record,
     .detector_calls = 1,
     .port_calls = 1},
};

class values : public plugin_test, public ::testing::WithParamInterface<values_case> {};

TEST_P(values, slot_5) {
  const values_case &c = GetParam();
  c.setup(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  const values_result got = get_values(CASING_TYPE, c.timeout);
  EXPECT_EQ(got.result, c.result);
  // The records are compared just for a positive result, since in the other cases the array
  // pointer holds nothing to read.
  if (c.result > 0) {
    EXPECT_FALSE(got.out_untouched);
    EXPECT_EQ(got.records, c.records);
  } else {
    EXPECT_TRUE(got.out_untouched) << "the array pointer is written only on a positive result";
  }
  const auto log = captured_log();
  if (c.log == expect_log::nothing) {
    EXPECT_THAT(log, IsEmpty());
  } else {
    // Fatal, because log[0] is read right after it and must exist.
    ASSERT_EQ(log.size(), 1u) << format_log(log);
    EXPECT_TRUE(is_line_of(velk::contract::call_failed, log[0])) << log[0];
    // The line has to be longer than its fixed prefix, or the error's message would be missing
    // from it.
    EXPECT_GT(log[0].text.size(), line_prefix(velk::contract::call_failed).size())
        << "the GError's message";
    if (c.call_failed_detail) {
      // A substring check, as GDBus puts the remote error's name in front of the service's own
      // text.
      EXPECT_THAT(log[0].text, HasSubstr(c.call_failed_detail));
    }
  }
  EXPECT_EQ(sim().counts().get_detector_states, c.detector_calls);
  EXPECT_EQ(sim().counts().get_port_props, c.port_calls);
}

INSTANTIATE_TEST_SUITE_P(cases, values, ::testing::ValuesIn(values_cases), case_label());

class slot_5 : public plugin_test {};

TEST_F(slot_5, other_types_give_0_without_bus_traffic) {
  two_detectors(sim());
  two_casing_ports(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  for (uint32_t type : {0x0u, 0x1u, 0x1fu, 0x21u, 0x40u, 0x80000000u, 0x80000020u, 0xffffffffu}) {
    const values_result got = get_values(type);
    EXPECT_EQ(got.result, CASING_NONE) << "type " << type;
    EXPECT_TRUE(got.out_untouched) << "type " << type;
  }
  EXPECT_EQ(sim().counts().get_detector_states, 0u);
  EXPECT_EQ(sim().counts().get_port_props, 0u);
  EXPECT_THAT(captured_log(), IsEmpty());
  EXPECT_EQ(get_values().result, 2) << "the items exist";
}

TEST_F(slot_5, negative_count_gives_port_records_while_slots_3_and_2_pass_it_on) {
  casd_count(sim(), -3);
  two_casing_ports(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  const values_result got = get_values();
  EXPECT_EQ(got.result, 2);
  EXPECT_EQ(got.records, two_port_records);
  // A count of 0 would send slots 3 and 2 on to io2d, as the port list tests show. A negative one
  // does not: slot 3 returns it as it is and slot 2 reports no type, although casing ports exist.
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), -3);
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), 0u);
  EXPECT_EQ(sim().counts().get_port_props, 1u) << "only slot 5 asks io2d";
}

TEST_F(slot_5, largest_count_with_a_two_pair_reply_allocates_nothing) {
  miscounted_casd(sim(), 2147483647);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(install_faults());
  const values_result got = get_values();
  EXPECT_EQ(got.result, CASING_NO_DATA);
  EXPECT_TRUE(got.out_untouched);
  const alloc_counts calls = faults().counts();
  EXPECT_EQ(calls.malloc_calls, 0u) << "largest request " << calls.largest_malloc;
  EXPECT_EQ(calls.strdup_calls, 0u);
  EXPECT_EQ(sim().counts().get_detector_states, 1u);
  EXPECT_THAT(captured_log(), IsEmpty());
}

TEST_F(slot_5, largest_count_with_a_two_pair_reply_then_a_casing_port) {
  miscounted_casd(sim(), 2147483647);
  one_casing_port(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(install_faults());
  const values_result got = get_values();
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.records, one_port_record);
  const alloc_counts calls = faults().counts();
  EXPECT_EQ(calls.malloc_calls, 1u) << "the port array only";
  // Room for exactly one record: the array is sized by the casing ports found, not by the two
  // ports in the reply or by casd's count.
  EXPECT_EQ(calls.largest_malloc, sizeof(casing_value));
  EXPECT_THAT(captured_log(), IsEmpty());
}

// casd going away between the count and the call ("proxy down"). To make
// that happen deterministically, a reader thread is held right after it
// releases the casd lock for the first time (the plugin's g_mutex_unlock
// entry is redirected to a forwarding wrapper), while the host thread lets
// casd vanish; then the reader goes on to its second casd section.
struct unlock_pause {
  // Used just to recognise the plugin's lock by its address; the test does not lock it itself.
  GMutex *casd_lock = nullptr;
  // The original function, filled in by got_patch::redirect() and called by the wrapper for every
  // unlock.
  void *real_unlock = nullptr;
  // A default-constructed id belongs to no running thread, so no unlock matches until the reader
  // has stored its own.
  std::atomic<std::thread::id> reader{};
  // Makes the pause happen once: the first matching unlock clears it, and the reader's later
  // unlocks pass straight through.
  std::atomic<bool> armed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;  // guarded by mu
  bool go_on = false;   // guarded by mu
};
// Global because the wrapper replaces a function whose sole argument is the mutex, which leaves no
// way to hand it any state.
unlock_pause pause;

// Unlocks first and pauses afterwards. The host thread needs this lock to drop the proxy when casd
// vanishes, so a pause with the lock still held would keep that from happening.
void unlock_wrapper(GMutex *mutex) noexcept {
  reinterpret_cast<void (*)(GMutex *)>(pause.real_unlock)(mutex);
  // The order of the tests matters. exchange() comes last and runs just for the right lock on the
  // right thread, so unlocks of other mutexes or by the host thread do not use up the single
  // pause.
  if (mutex != pause.casd_lock || std::this_thread::get_id() != pause.reader.load() ||
      !pause.armed.exchange(false)) {
    return;
  }
  // `mu` guards the two flags. The wait below releases it, which lets the test thread see `paused`
  // and set `go_on`.
  std::unique_lock lock(pause.mu);
  pause.paused = true;
  pause.cv.notify_all();
  // Bounded: a failed test must not leave the reader stuck.
  pause.cv.wait_for(lock, std::chrono::seconds(20), [] { return pause.go_on; });
}

struct proxy_down_case {
  const char *label;
  bool casing_port = false;
  int result = 0;
  std::vector<record> records = {};
};

const proxy_down_case proxy_down_cases[] = {
    {.label = "io2d_absent", .casing_port = false, .result = CASING_NO_DATA},
    {.label = "then_casing_port", .casing_port = true, .result = 1, .records = one_port_record},
};

class proxy_down : public plugin_test, public ::testing::WithParamInterface<proxy_down_case> {};

TEST_P(proxy_down, logs_and_falls_back_to_the_ports) {
  two_detectors(sim());
  if (GetParam().casing_port) one_casing_port(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  // Looks the lock up by its symbol name in the loaded plugin. Renaming it or no longer exporting
  // it makes this lookup fail and ends the test here.
  pause.casd_lock = static_cast<GMutex *>(dlsym(host().dl_handle(), "g__proxy_casd_lock"));
  ASSERT_NE(pause.casd_lock, nullptr) << dlerror();
  got_patch patch;
  std::string error;
  // Comes after casd_lock is set, as the wrapper compares against it from the moment the entry is
  // redirected.
  ASSERT_TRUE(patch.redirect(host().dl_handle(), "g_mutex_unlock",
                             reinterpret_cast<void *>(&unlock_wrapper), &pause.real_unlock, error))
      << error;

  std::atomic<bool> done{false};
  // Not atomic: the reader thread writes it, and this thread reads it after join() has returned.
  values_result got;
  // Armed before the thread exists, so the reader's very first release of the casd lock is caught.
  pause.armed = true;
  std::thread reader([&] {
    // Stored before get_values(), since the wrapper compares against it during that call.
    pause.reader = std::this_thread::get_id();
    got = get_values();
    done = true;
  });
  // Has to run whether or not the waits succeed. Otherwise the reader stays paused until its 20
  // second limit.
  auto release_reader = [&] {
    {
      std::lock_guard lock(pause.mu);
      pause.go_on = true;
    }
    pause.cv.notify_all();
  };
  // Not wrapped in ASSERT_NO_FATAL_FAILURE, unlike elsewhere: returning from here would destroy a
  // std::thread that is still joinable, which terminates the program. A failure is picked up by
  // HasFatalFailure() after the reader has been released and joined.
  wait_for("the reader to have read the count", [] {
    std::lock_guard lock(pause.mu);
    return pause.paused;
  });
  if (!HasFatalFailure()) {
    sim().casd_vanish();
    // The lost-name line shows that the plugin has handled the vanishing. Releasing the reader
    // before that could let it find the old proxy still in place.
    wait_for_line(lost_line(velk::contract::casd.bus_name));
  }
  release_reader();
  wait_for("the reader to finish", [&] { return done.load(); });
  reader.join();
  // Restored after join(), when the reader can no longer be inside the wrapper.
  patch.restore();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(got.result, GetParam().result);
  EXPECT_EQ(got.records, GetParam().records);
  EXPECT_EQ(got.out_untouched, GetParam().result <= 0);
  // Compares the whole log in order: the host thread's lost-name line comes first because the
  // reader, which logs the second line, is held until it has been seen.
  EXPECT_EQ(captured_log(),
            (std::vector<log_line>{lost_line(velk::contract::casd.bus_name), proxy_down_line()}));
  EXPECT_EQ(sim().counts().get_detector_states, 0u) << "no call without a proxy";
}

INSTANTIATE_TEST_SUITE_P(cases, proxy_down, ::testing::ValuesIn(proxy_down_cases), case_label());

}  // namespace
}  // namespace vtest
