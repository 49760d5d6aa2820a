// The io2d port list: which ports are casing ports, in which order, with
// which state, and what a failed or malformed GetPortProps reply gives. Seen
// through slots 5, 3 and 2 with casd publishing 0 detectors.
#include <gmock/gmock.h>

#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::IsEmpty;

sim::port port_with(const std::string &name, bool flag, std::vector<sim::label> labels) {
  return {name, 3, flag, false, false, false, std::move(labels)};
}

struct port_case {
  const char *label;
  std::vector<sim::port> ports;
  std::vector<record> expected;  // slot 5's records; state = !flag
  int32_t leading_int = 0;
};

const port_case port_cases[] = {
    {"label_casing_exactly", {port_with("p0", false, {{"casing", true}})}, {{1, "p0", true}}},
    {"label_longer_than_the_prefix",
     {port_with("p0", true, {{"casing-front-panel", true}})},
     {{1, "p0", false}}},
    {"label_case_differs",
     {port_with("p0", true, {{"Casing", true}}), port_with("p1", true, {{"CASING", true}}),
      port_with("p2", true, {{"casinG_lid", true}})},
     {}},
    {"prefix_elsewhere_or_shorter",
     {port_with("p0", true, {{"my_casing", true}}), port_with("p1", true, {{"casin", true}}),
      port_with("p2", true, {{" casing", true}}), port_with("p3", true, {{"", true}})},
     {}},
    {"prefix_label_false_other_label_true",
     {port_with("p0", true, {{"casing", false}, {"tamper", true}})},
     {}},
    {"two_matching_labels_listed_once",
     {port_with("p0", true, {{"casing", true}, {"casing-lid", true}})},
     {{1, "p0", false}}},
    {"a_later_false_label_does_not_unmark",
     {port_with("p0", false, {{"casing", true}, {"casing", false}, {"door", false}})},
     {{1, "p0", true}}},
    {"matching_label_after_others",
     {port_with("p0", false, {{"door", true}, {"casing", false}, {"casing2", true}})},
     {{1, "p0", true}}},
    {"second_and_third_of_three_in_order",
     {plain_port("gpio0", true), port_with("lid", true, {{"casing", true}}),
      port_with("panel", false, {{"casing", true}})},
     {{1, "lid", false}, {2, "panel", true}}},
    {"empty_label_array_never_matches", {port_with("p0", true, {})}, {}},
    {"no_ports", {}, {}},
    {"state_from_the_first_boolean_only",
     {{"p0", 9, false, true, true, true, {{"casing", true}}},
      {"p1", 9, true, false, false, false, {{"casing", true}}}},
     {{1, "p0", true}, {2, "p1", false}}},
    {"leading_int_ignored",
     {casing_port("p0", true), casing_port("p1", false)},
     {{1, "p0", false}, {2, "p1", true}},
     -5},
    {"order_kept_among_many",
     {casing_port("c", true), plain_port("x", true), casing_port("a", false),
      plain_port("y", false), casing_port("b", true), casing_port("front panel", false)},
     {{1, "c", false}, {2, "a", true}, {3, "b", false}, {4, "front panel", true}}},
};

// casd present with 0 detectors, so that every reader turns to io2d.
class port_fixture : public plugin_test {
 protected:
  void start_with(const std::vector<sim::port> &ports, int32_t leading_int = 0) {
    sim().set_num_detectors(num_detectors_value(0));
    sim().casd_appear();
    sim().set_ports(ports, leading_int);
    sim().io2d_appear();
    start();
  }
};

class port_list : public port_fixture, public ::testing::WithParamInterface<port_case> {};

TEST_P(port_list, casing_ports_become_records) {
  ASSERT_NO_FATAL_FAILURE(start_with(GetParam().ports, GetParam().leading_int));
  const auto &expected = GetParam().expected;
  const values_result values = get_values();
  if (expected.empty()) {
    EXPECT_EQ(values.result, 0);
    EXPECT_TRUE(values.out_untouched);
  } else {
    EXPECT_EQ(values.result, static_cast<int>(expected.size()));
    EXPECT_EQ(values.records, expected);
  }
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms),
            static_cast<int>(expected.size()));
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), expected.empty() ? 0u : CASING_TYPE);
  EXPECT_EQ(sim().counts().get_port_props, 3u);
  EXPECT_EQ(sim().counts().get_detector_states, 0u) << "casd has 0 detectors";
  EXPECT_THAT(captured_log(), IsEmpty()) << "the port path logs nothing";
}

INSTANTIATE_TEST_SUITE_P(cases, port_list, ::testing::ValuesIn(port_cases), case_label());

// GetPortProps not answered as relied on: no port list, no log line.
struct failure_case {
  const char *label;
  void (*setup)(sim::services &);
  int timeout;
};

GVariant *parsed(const char *text) {
  return g_variant_new_parsed(text);
}

const failure_case failure_cases[] = {
    {"dbus_error", [](sim::services &s) { s.set_port_mode(sim::reply_mode::error); },
     answered_timeout_ms},
    {"timed_out",
     [](sim::services &s) { s.set_port_mode(sim::reply_mode::normal, longer_delay_ms); },
     short_timeout_ms},
    {"reply_of_another_type",
     [](sim::services &s) { s.set_port_mode(sim::reply_mode::wrong_type); }, answered_timeout_ms},
    {"reply_without_the_leading_int",
     [](sim::services &s) {
       s.set_port_raw_reply(
           parsed("([('p0', 1, true, false, false, false, [('casing', true)])],)"));
       s.set_port_mode(sim::reply_mode::wrong_type);
     },
     answered_timeout_ms},
    {"reply_with_a_uint32_first",
     [](sim::services &s) {
       s.set_port_raw_reply(
           parsed("(uint32 1, [('p0', 1, true, false, false, false, [('casing', true)])])"));
       s.set_port_mode(sim::reply_mode::wrong_type);
     },
     answered_timeout_ms},
    {"reply_with_string_label_values",
     [](sim::services &s) {
       s.set_port_raw_reply(
           parsed("(1, [('p0', 1, true, false, false, false, [('casing', 'true')])])"));
       s.set_port_mode(sim::reply_mode::wrong_type);
     },
     answered_timeout_ms},
    {"reply_with_a_value_more",
     [](sim::services &s) {
       s.set_port_raw_reply(
           parsed("(1, [('p0', 1, true, false, false, false, [('casing', true)])], 'extra')"));
       s.set_port_mode(sim::reply_mode::wrong_type);
     },
     answered_timeout_ms},
};

class port_list_failure : public port_fixture,
                          public ::testing::WithParamInterface<failure_case> {};

TEST_P(port_list_failure, gives_the_empty_list) {
  // Casing ports that a good reply would list.
  GetParam().setup(sim());
  ASSERT_NO_FATAL_FAILURE(
      start_with({casing_port("casing0", true), casing_port("casing1", false)}));
  const values_result values = get_values(CASING_TYPE, GetParam().timeout);
  EXPECT_EQ(values.result, 0);
  EXPECT_TRUE(values.out_untouched);
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, GetParam().timeout), 0);
  EXPECT_EQ(api().get_supported_types(GetParam().timeout), 0u);
  EXPECT_EQ(sim().counts().get_port_props, 3u) << "io2d was asked each time";
  EXPECT_THAT(captured_log(), IsEmpty()) << "the port path logs nothing";
}

INSTANTIATE_TEST_SUITE_P(cases, port_list_failure, ::testing::ValuesIn(failure_cases),
                         case_label());

}  // namespace
}  // namespace vtest
