// SPDX-License-Identifier: MIT
// The io2d port list: which ports are casing ports, in which order, with
// which state, and what a failed or malformed GetPortProps reply gives. Seen
// through slots 5, 3 and 2 with casd publishing 0 detectors.
#include <gmock/gmock.h>

#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::IsEmpty;

// The number 3 and the three false booleans are fillers: the expected records depend on the name,
// the flag and the labels.
sim::port port_with(const std::string &name, bool flag, std::vector<sim::label> labels) {
  return {name, 3, flag, false, false, false, std::move(labels)};
}

// One port list and what the readers must make of it. A row that leaves expected empty asserts
// that no port counts as a casing port.
struct port_case {
  const char *label;
  std::vector<sim::port> ports = {};
  // The first member counts casing ports from 1, not positions in the list: with gpio0, lid and
  // panel published, lid is record 1 and panel is 2.
  std::vector<record> expected = {};  // slot 5's records; state = !flag
  int32_t leading_int = 0;
};

// A port qualifies when at least one label both starts with the lower-case prefix and has the
// value true. In matching_label_after_others, door lacks the prefix, casing is false, and casing2
// passes both tests, so p0 is listed, with state true from its flag false. The search must
// therefore go on past labels that fail, and stop at one entry per port.
const port_case port_cases[] = {
    {.label = "label_casing_exactly",
     .ports = {port_with("p0", false, {{"casing", true}})},
     .expected = {{1, "p0", true}}},
    {.label = "label_longer_than_the_prefix",
     .ports = {port_with("p0", true, {{"casing-front-panel", true}})},
     .expected = {{1, "p0", false}}},
    {.label = "label_case_differs",
     .ports = {port_with("p0", true, {{"Casing", true}}), port_with("p1", true, {{"CASING", true}}),
               port_with("p2", true, {{"casinG_lid", true}})}},
    {.label = "prefix_elsewhere_or_shorter",
     .ports = {port_with("p0", true, {{"my_casing", true}}),
               port_with("p1", true, {{"casin", true}}), port_with("p2", true, {{" casing", true}}),
               port_with("p3", true, {{"", true}})}},
    {.label = "prefix_label_false_other_label_true",
     .ports = {port_with("p0", true, {{"casing", false}, {"tamper", true}})}},
    {.label = "two_matching_labels_listed_once",
     .ports = {port_with("p0", true, {{"casing", true}, {"casing-lid", true}})},
     .expected = {{1, "p0", false}}},
    {.label = "a_later_false_label_does_not_unmark",
     .ports = {port_with("p0", false, {{"casing", true}, {"casing", false}, {"door", false}})},
     .expected = {{1, "p0", true}}},
    {.label = "matching_label_after_others",
     .ports = {port_with("p0", false, {{"door", true}, {"casing", false}, {"casing2", true}})},
     .expected = {{1, "p0", true}}},
    {.label = "second_and_third_of_three_in_order",
     .ports = {plain_port("gpio0", true), port_with("lid", true, {{"casing", true}}),
               port_with("panel", false, {{"casing", true}})},
     .expected = {{1, "lid", false}, {2, "panel", true}}},
    {.label = "empty_label_array_never_matches", .ports = {port_with("p0", true, {})}},
    {.label = "no_ports"},
    {.label = "state_from_the_first_boolean_only",
     .ports = {{.name = "p0",
                .number = 9,
                .flag = false,
                .b2 = true,
                .b3 = true,
                .b4 = true,
                .labels = {{"casing", true}}},
               {.name = "p1",
                .number = 9,
                .flag = true,
                .b2 = false,
                .b3 = false,
                .b4 = false,
                .labels = {{"casing", true}}}},
     .expected = {{1, "p0", true}, {2, "p1", false}}},
    {.label = "leading_int_ignored",
     .ports = {casing_port("p0", true), casing_port("p1", false)},
     .expected = {{1, "p0", false}, {2, "p1", true}},
     .leading_int = -5},
    {.label = "order_kept_among_many",
     .ports = {casing_port("c", true), plain_port("x", true), casing_port("a", false),
               plain_port("y", false), casing_port("b", true), casing_port("front panel", false)},
     .expected = {{1, "c", false}, {2, "a", true}, {3, "b", false}, {4, "front panel", true}}},
};

// casd present with 0 detectors, so that every reader turns to io2d.
class port_fixture : public plugin_test {
 protected:
  // Wrap calls in ASSERT_NO_FATAL_FAILURE: a fatal failure inside start() returns only from that
  // function, and the test body would otherwise carry on with a plugin that is not up.
  void start_with(const std::vector<sim::port> &ports, int32_t leading_int = 0) {
    sim().set_num_detectors(num_detectors_value(0));
    sim().casd_appear();
    sim().set_ports(ports, leading_int);
    sim().io2d_appear();
    // Comes last so that both services are already on the bus, with their data, when the plugin
    // starts.
    start();
  }
};

class port_list : public port_fixture, public ::testing::WithParamInterface<port_case> {};

TEST_P(port_list, casing_ports_become_records) {
  ASSERT_NO_FATAL_FAILURE(start_with(GetParam().ports, GetParam().leading_int));
  const auto &expected = GetParam().expected;
  const values_result values = get_values();
  // An empty list must give a result code and leave the output alone, rather than hand back an
  // array of no records.
  if (expected.empty()) {
    EXPECT_EQ(values.result, CASING_NONE);
    EXPECT_TRUE(values.out_untouched);
  } else {
    EXPECT_EQ(values.result, static_cast<int>(expected.size()));
    EXPECT_EQ(values.records, expected);
  }
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms),
            static_cast<int>(expected.size()));
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), expected.empty() ? 0u : CASING_TYPE);
  // One call for each of the three readers above. Adding or dropping a reader call in this test
  // changes the number, and a port list kept between requests would make it smaller.
  EXPECT_EQ(sim().counts().get_port_props, 3u);
  EXPECT_EQ(sim().counts().get_detector_states, 0u) << "casd has 0 detectors";
  EXPECT_THAT(captured_log(), IsEmpty()) << "the port path logs nothing";
}

INSTANTIATE_TEST_SUITE_P(cases, port_list, ::testing::ValuesIn(port_cases), case_label());

// GetPortProps not answered as relied on: no port list, no log line.
struct failure_case {
  const char *label;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*setup)(sim::services &);
  // Must fit the row's setup: timed_out delays the reply and needs the short timeout, while the
  // other rows get their reply within the default.
  int timeout = answered_timeout_ms;
};

// The text is a GVariant format string: a percent sign would ask for a further argument, and a
// syntax error aborts the program. Integers without a type keyword become int32.
GVariant *parsed(const char *text) {
  return g_variant_new_parsed(text);
}

// The hand-written replies each carry a p0 with a true casing label, so a reader that took them
// apart without checking the type could produce a record instead of the empty list.
const failure_case failure_cases[] = {
    {.label = "dbus_error",
     .setup = [](sim::services &s) { s.set_port_mode(sim::reply_mode::error); }},
    {.label = "timed_out",
     .setup = [](sim::services &s) { s.set_port_mode(sim::reply_mode::normal, longer_delay_ms); },
     .timeout = short_timeout_ms},
    {.label = "reply_of_another_type",
     .setup = [](sim::services &s) { s.set_port_mode(sim::reply_mode::wrong_type); }},
    {.label = "reply_without_the_leading_int",
     .setup =
         [](sim::services &s) {
           // The trailing comma makes this a tuple of one member; without it the parentheses would
           // only group the array.
           s.set_port_raw_reply(
               parsed("([('p0', 1, true, false, false, false, [('casing', true)])],)"));
           s.set_port_mode(sim::reply_mode::wrong_type);
         }},
    {.label = "reply_with_a_uint32_first",
     .setup =
         [](sim::services &s) {
           // The keyword changes just the type of the first member. Its value is ignored in good
           // replies, yet a wrong type there must still reject the whole reply.
           s.set_port_raw_reply(
               parsed("(uint32 1, [('p0', 1, true, false, false, false, [('casing', true)])])"));
           s.set_port_mode(sim::reply_mode::wrong_type);
         }},
    {.label = "reply_with_string_label_values",
     .setup =
         [](sim::services &s) {
           // The quotes turn the label's value into a string, so the mismatch sits in the
           // innermost array while the outer members look right.
           s.set_port_raw_reply(
               parsed("(1, [('p0', 1, true, false, false, false, [('casing', 'true')])])"));
           s.set_port_mode(sim::reply_mode::wrong_type);
         }},
    {.label = "reply_with_a_value_more",
     .setup =
         [](sim::services &s) {
           // The first two members are exactly those of a good reply, so only a check of the
           // complete tuple type notices the third.
           s.set_port_raw_reply(
               parsed("(1, [('p0', 1, true, false, false, false, [('casing', true)])], 'extra')"));
           s.set_port_mode(sim::reply_mode::wrong_type);
         }},
};

class port_list_failure : public port_fixture,
                          public ::testing::WithParamInterface<failure_case> {};

TEST_P(port_list_failure, gives_the_empty_list) {
  // Casing ports that a good reply would list.
  GetParam().setup(sim());
  // Runs after setup, so the failure mode is in place before io2d appears and has to survive the
  // setting of good ports.
  ASSERT_NO_FATAL_FAILURE(
      start_with({casing_port("casing0", true), casing_port("casing1", false)}));
  // Each reader gets the row's timeout; with the default one, the delayed reply of timed_out could
  // arrive in time and list two ports.
  const values_result values = get_values(CASING_TYPE, GetParam().timeout);
  EXPECT_EQ(values.result, CASING_NONE);
  EXPECT_TRUE(values.out_untouched);
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, GetParam().timeout), CASING_NONE);
  // Zero, not TYPES_NOT_READY: the proxy exists, and a failed reply counts as a list without
  // casing ports.
  EXPECT_EQ(api().get_supported_types(GetParam().timeout), 0u);
  // A failure must not be remembered either: each reader sends a call of its own.
  EXPECT_EQ(sim().counts().get_port_props, 3u) << "io2d was asked each time";
  EXPECT_THAT(captured_log(), IsEmpty()) << "the port path logs nothing";
}

INSTANTIATE_TEST_SUITE_P(cases, port_list_failure, ::testing::ValuesIn(failure_cases),
                         case_label());

}  // namespace
}  // namespace vtest
