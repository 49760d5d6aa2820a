// SPDX-License-Identifier: MIT
// A casd that cannot give its properties when the plugin's proxy is built
// (still starting, or refused for a while): the count must appear once casd
// answers, without its name ever leaving, and the reading slots must not
// wait for it.
#include <gmock/gmock.h>

#include "plugin_test.h"

namespace vtest {
namespace {

const std::vector<record> detector_records = {{1, "lid", false}, {2, "door", true}};

void two_detectors(sim::services &s) {
  s.set_detectors({{"lid", true}, {"door", false}});
}

struct reload_case {
  const char *label;
  unsigned failed_reads;  // GetAll calls answered with an error before one is answered
};

const reload_case reload_cases[] = {
    {.label = "first_read_fails", .failed_reads = 1},
    {.label = "three_reads_fail", .failed_reads = 3},
};

class property_reload : public plugin_test, public ::testing::WithParamInterface<reload_case> {};

TEST_P(property_reload, count_appears_without_the_name_leaving) {
  two_detectors(sim());
  sim().fail_next_property_reads(GetParam().failed_reads);
  sim().casd_appear();
  ASSERT_NO_FATAL_FAILURE(start());

  ASSERT_NO_FATAL_FAILURE(wait_for("the count in the proxy's cache", [&] {
    return api().get_nr_of_items(CASING_TYPE, answered_timeout_ms) == 2;
  }));
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), CASING_TYPE);
  const values_result values = get_values();
  EXPECT_EQ(values.result, 2);
  EXPECT_EQ(values.records, detector_records);

  // The proxy's own load, the reloads that failed and the one answered, no
  // more; the name never left.
  EXPECT_EQ(get_all_calls(sim()), GetParam().failed_reads + 1);
  EXPECT_TRUE(sim().casd_present());
  EXPECT_THAT(captured_log(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(cases, property_reload, ::testing::ValuesIn(reload_cases), case_label{});

class property_reload_stop : public plugin_test {
 protected:
  // casd refuses its properties until told otherwise; waits until the
  // plugin has retried at least once.
  void refusing_casd() {
    two_detectors(sim());
    sim().set_properties_mode(sim::reply_mode::error);
    sim().casd_appear();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(
        wait_for("a retried GetAll", [&] { return sim().counts().get_properties >= 2; }));
    EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
  }
};

TEST_F(property_reload_stop, a_new_owner_gets_a_reload_of_its_own) {
  ASSERT_NO_FATAL_FAILURE(refusing_casd());
  sim().casd_vanish();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(lost_line(sim::casd_bus_name)));

  // The next owner answers at once, through the new proxy's own load.
  sim().set_properties_mode(sim::reply_mode::normal);
  sim().casd_appear();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(appeared_line(sim::casd_bus_name)));
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), 2);
}

// Cleanup while a retry waits or a GetAll is in flight: nothing is left to
// run against the released proxy (the sanitizer builds see a leak or a use
// after free), and the plugin starts again cleanly.
TEST_F(property_reload_stop, cleanup_stops_retrying) {
  ASSERT_NO_FATAL_FAILURE(refusing_casd());
  host().cleanup();
  host().drain();

  sim().set_properties_mode(sim::reply_mode::normal);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), 2);
}

}  // namespace
}  // namespace vtest
