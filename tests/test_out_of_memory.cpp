// SPDX-License-Identifier: MIT
// Out of memory in slot 5: the plugin's own malloc and strdup calls fail on
// demand (fault injection at its GOT entries). Nothing may leak: the asan
// preset runs these under LeakSanitizer, and the plugin's own frees are
// counted against its allocations.
#include <gmock/gmock.h>

#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::IsEmpty;

// absent keeps io2d off the bus altogether, while no_casing_port has it answer with a list that
// holds only a plain port. Both leave slot 5 with its failure, but by different paths.
enum class io2d_state { absent, no_casing_port, one_casing_port, two_casing_ports };
// zero_detectors still puts casd on the bus and publishes an empty set; absent never makes the
// name appear. Either way the port array becomes the plugin's first malloc, since no detector
// array is asked for.
enum class casd_state { three_detectors, one_detector, zero_detectors, absent };

// One slot 5 request with its faults and the outcome it must have. The defaults suit rows that end
// in failure: no records, and no fault of the kind left out.
struct oom_case {
  const char *label;
  casd_state casd;
  io2d_state io2d;
  // Which allocation a number hits depends on casd. With three detectors, call 1 is the detector
  // array and call 2 the port array, as in detector_array_then_port_array; with zero detectors or
  // no casd, call 1 is already the port array.
  std::vector<unsigned> failing_mallocs = {};  // 1-based calls of the plugin's malloc
  std::vector<unsigned> failing_strdups = {};  // and of its strdup
  // A positive value is the number of records returned. For zero or less the test also demands
  // that the caller's output was left alone.
  int result = 0;
  std::vector<record> records = {};
  // Counts failed steps, not failed requests: a detector failure followed by a port success still
  // logs 1 line, and failures on both paths log 2.
  std::size_t out_of_memory_lines = 0;
};

// The one_casing_port setup gives casing0 the flag false, and the record's state is the inverse,
// hence true. The plain gpio0 ahead of it takes no number, so the record is 1.
const std::vector<record> one_port = {{1, "casing0", true}};

const oom_case oom_cases[] = {
    {.label = "detector_array_io2d_absent",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::absent,
     .failing_mallocs = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "first_name_io2d_absent",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::absent,
     .failing_strdups = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "middle_name_io2d_absent",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::absent,
     .failing_strdups = {2},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "last_name_io2d_absent",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::absent,
     .failing_strdups = {3},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "only_name_io2d_absent",
     .casd = casd_state::one_detector,
     .io2d = io2d_state::absent,
     .failing_strdups = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "detector_array_no_casing_port",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::no_casing_port,
     .failing_mallocs = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "first_name_no_casing_port",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::no_casing_port,
     .failing_strdups = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "middle_name_no_casing_port",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::no_casing_port,
     .failing_strdups = {2},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    // A casing port found afterwards replaces the failure.
    {.label = "detector_array_then_casing_port",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::one_casing_port,
     .failing_mallocs = {1},
     .result = 1,
     .records = one_port,
     .out_of_memory_lines = 1},
    {.label = "first_name_then_casing_port",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::one_casing_port,
     .failing_strdups = {1},
     .result = 1,
     .records = one_port,
     .out_of_memory_lines = 1},
    {.label = "middle_name_then_casing_port",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::one_casing_port,
     .failing_strdups = {2},
     .result = 1,
     .records = one_port,
     .out_of_memory_lines = 1},
    {.label = "detector_array_then_port_array",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::one_casing_port,
     .failing_mallocs = {1, 2},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 2},
    {.label = "middle_name_then_port_array",
     .casd = casd_state::three_detectors,
     .io2d = io2d_state::one_casing_port,
     .failing_mallocs = {2},
     .failing_strdups = {2},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 2},
    {.label = "port_array_casd_0",
     .casd = casd_state::zero_detectors,
     .io2d = io2d_state::two_casing_ports,
     .failing_mallocs = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
    {.label = "port_array_casd_absent",
     .casd = casd_state::absent,
     .io2d = io2d_state::two_casing_ports,
     .failing_mallocs = {1},
     .result = CASING_NO_MEMORY,
     .out_of_memory_lines = 1},
};

class out_of_memory : public plugin_test, public ::testing::WithParamInterface<oom_case> {
 protected:
  // Call this before start(): the data is set first and the name appears after it, so the plugin
  // finds each service with its full data when it comes up.
  void set_up_services(casd_state casd, io2d_state io2d) {
    switch (casd) {
      case casd_state::three_detectors:
        // Three detectors give the name copying a first, a middle and a last step, so a failure
        // can strike with zero, one or two names already copied.
        sim().set_detectors({{"lid", true}, {"door", false}, {"panel", true}});
        break;
      case casd_state::one_detector:
        sim().set_detectors({{"lid", true}});
        break;
      case casd_state::zero_detectors:
        sim().set_detectors({});
        break;
      case casd_state::absent:
        break;
    }
    if (casd != casd_state::absent) sim().casd_appear();
    switch (io2d) {
      case io2d_state::absent:
        break;
      case io2d_state::no_casing_port:
        sim().set_ports({plain_port("gpio0", true)});
        break;
      case io2d_state::one_casing_port:
        sim().set_ports({plain_port("gpio0", true), casing_port("casing0", false)});
        break;
      case io2d_state::two_casing_ports:
        sim().set_ports({casing_port("casing0", false), casing_port("casing1", true)});
        break;
    }
    if (io2d != io2d_state::absent) sim().io2d_appear();
  }
};

TEST_P(out_of_memory, slot_5) {
  const oom_case &c = GetParam();
  set_up_services(c.casd, c.io2d);
  ASSERT_NO_FATAL_FAILURE(start());
  // The faults come after start(), so start-up is not subject to the failures chosen for the
  // request.
  ASSERT_NO_FATAL_FAILURE(install_faults());
  for (unsigned n : c.failing_mallocs) faults().fail_malloc_call(n);
  for (unsigned n : c.failing_strdups) faults().fail_strdup_call(n);

  const values_result got = get_values();
  // Taken before the reset and the second request further down, so the numbers belong to the
  // failing request alone.
  const alloc_counts calls = faults().counts();
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.records, c.records);
  EXPECT_EQ(got.out_untouched, c.result <= 0);
  // A fault that never fires would let a row pass without reaching the path it names, so the
  // failures that happened must match the ones asked for.
  EXPECT_EQ(calls.malloc_failed, c.failing_mallocs.size()) << "every chosen malloc call was made";
  EXPECT_EQ(calls.strdup_failed, c.failing_strdups.size()) << "every chosen strdup call was made";
  if (!c.failing_strdups.empty()) {
    // With {2} exactly two calls are allowed: one that worked and the one that failed. This also
    // holds for rows that go on to return a port record, so the port path must add no strdup call.
    // back() is the highest number only while the list is ascending.
    EXPECT_EQ(calls.strdup_calls, c.failing_strdups.back()) << "no name copied after the failure";
  } else if (c.casd == casd_state::three_detectors) {
    EXPECT_EQ(calls.strdup_calls, 0u) << "no name copied without an array";
  }
  // Limited to failures, because a positive result leaves records with the caller. For a middle
  // name failing after one array malloc, the sum is 1 - 0 + 2 - 1 = 2 frees: the array and the
  // first name.
  if (c.result < 0) {
    // Everything the plugin got from malloc and strdup it gave back itself.
    EXPECT_EQ(calls.free_calls,
              calls.malloc_calls - calls.malloc_failed + calls.strdup_calls - calls.strdup_failed);
  }
  // Compares the whole log, so an extra line of another kind fails the row too.
  EXPECT_EQ(captured_log(), std::vector<log_line>(c.out_of_memory_lines, out_of_memory_line()));

  // The memory is back: the same request now succeeds.
  faults().reset();
  clear_captured_log();
  const values_result again = get_values();
  // Holds for each row because each has either detectors or a casing port; a new row with neither
  // would fail here.
  EXPECT_GT(again.result, 0);
  EXPECT_THAT(captured_log(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(cases, out_of_memory, ::testing::ValuesIn(oom_cases), case_label());

}  // namespace
}  // namespace vtest
