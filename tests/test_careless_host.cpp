// SPDX-License-Identifier: MIT
// Hosts that misuse the table within what the header allows: slot 5 with
// nowhere to put the records, and timeouts that GIO does not take. The suite
// runs with criticals fatal, so a critical raised inside GIO fails it.
#include <gmock/gmock.h>

#include <climits>

#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::IsEmpty;

void two_detectors_and_a_casing_port(sim::services &s) {
  s.set_detectors({{"lid", true}, {"door", false}});
  s.casd_appear();
  s.set_ports({casing_port("casing0", false)});
  s.io2d_appear();
}
void no_detectors_and_a_casing_port(sim::services &s) {
  s.set_num_detectors(num_detectors_value(0));
  s.casd_appear();
  s.set_ports({casing_port("casing0", false)});
  s.io2d_appear();
}

struct null_values_case {
  const char *label;
  void (*setup)(sim::services &);
  uint32_t type = CASING_TYPE;
  int result;
};

const null_values_case null_values_cases[] = {
    {.label = "detectors", .setup = two_detectors_and_a_casing_port, .result = CASING_NO_DATA},
    {.label = "ports", .setup = no_detectors_and_a_casing_port, .result = CASING_NO_DATA},
    {.label = "no_service", .setup = [](sim::services &) {}, .result = CASING_NO_DATA},
    {.label = "another_type",
     .setup = two_detectors_and_a_casing_port,
     .type = CASING_TYPE << 1,
     .result = CASING_NONE},
};

class slot_5_null_values : public plugin_test,
                           public ::testing::WithParamInterface<null_values_case> {};

TEST_P(slot_5_null_values, answer_without_a_bus_call) {
  const null_values_case &c = GetParam();
  c.setup(sim());
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(api().get_values(c.type, nullptr, answered_timeout_ms), c.result);
  const sim::call_counts calls = sim().counts();
  EXPECT_EQ(calls.get_detector_states, 0u);
  EXPECT_EQ(calls.get_port_props, 0u);
  EXPECT_THAT(captured_log(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(cases, slot_5_null_values, ::testing::ValuesIn(null_values_cases),
                         case_label{});

// A timeout below -1: the bus calls that would take it are not made, and the
// slots answer as they do for a call that failed without an error.
struct bad_timeout_case {
  const char *label;
  void (*setup)(sim::services &);
  int timeout;
  uint32_t types;
  int items;
  int values;
  bool call_failed_line;  // slot 5's, for the detector call it did not make
};

const bad_timeout_case bad_timeout_cases[] = {
    {.label = "detectors_minus_2",
     .setup = two_detectors_and_a_casing_port,
     .timeout = -2,
     .types = CASING_TYPE,
     .items = 2,
     .values = CASING_NO_DATA,
     .call_failed_line = true},
    {.label = "detectors_int_min",
     .setup = two_detectors_and_a_casing_port,
     .timeout = INT_MIN,
     .types = CASING_TYPE,
     .items = 2,
     .values = CASING_NO_DATA,
     .call_failed_line = true},
    {.label = "ports_minus_2",
     .setup = no_detectors_and_a_casing_port,
     .timeout = -2,
     .types = 0,
     .items = CASING_NONE,
     .values = CASING_NONE,
     .call_failed_line = false},
    {.label = "ports_int_min",
     .setup = no_detectors_and_a_casing_port,
     .timeout = INT_MIN,
     .types = 0,
     .items = CASING_NONE,
     .values = CASING_NONE,
     .call_failed_line = false},
};

class timeout_below_minus_1 : public plugin_test,
                              public ::testing::WithParamInterface<bad_timeout_case> {};

TEST_P(timeout_below_minus_1, reaches_no_bus_call) {
  const bad_timeout_case &c = GetParam();
  c.setup(sim());
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(api().get_supported_types(c.timeout), c.types);
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, c.timeout), c.items);
  const values_result values = get_values(CASING_TYPE, c.timeout);
  EXPECT_EQ(values.result, c.values);
  EXPECT_TRUE(values.out_untouched);

  const sim::call_counts calls = sim().counts();
  EXPECT_EQ(calls.get_detector_states, 0u);
  EXPECT_EQ(calls.get_port_props, 0u);
  if (c.call_failed_line) {
    EXPECT_EQ(captured_log(),
              (std::vector<log_line>{call_failed_line(velk::contract::unspecified_error)}));
  } else {
    EXPECT_THAT(captured_log(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(cases, timeout_below_minus_1, ::testing::ValuesIn(bad_timeout_cases),
                         case_label{});

}  // namespace
}  // namespace vtest
