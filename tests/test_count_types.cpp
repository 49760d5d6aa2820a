// SPDX-License-Identifier: MIT
// Item count (slot 3) and supported types (slot 2): the cached detector count
// of casd, or the number of casing ports of io2d when casd has none.
#include <gmock/gmock.h>

#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::IsEmpty;

// One state of the two services and what both slots answer in it. A field left out expects 0, so a
// case without port_calls also checks that io2d is not asked.
struct count_case {
  const char *label;
  void (*setup)(sim::services &);
  int count = 0;       // slot 3
  uint32_t types = 0;  // slot 2
  // GetPortProps calls made by one call of slot 3 and one of slot 2.
  unsigned port_calls = 0;
  // casd publishes no NumDetectors: besides the proxy's own load, the
  // plugin reloads the properties once, in the main context, on its own time.
  bool reloads = false;
};

// Like the other setups, this publishes the data before the service appears, so the proxy's first
// load already finds it.
void three_detectors(sim::services &s) {
  s.set_detectors({{"lid", true}, {"door", false}, {"panel", true}});
  s.casd_appear();
}
// Sets the number alone, with no detector list behind it, which allows counts that no list could
// give, such as -3 or 2147483647.
void casd_count(sim::services &s, int32_t n) {
  s.set_num_detectors(num_detectors_value(n));
  s.casd_appear();
}
// Casing ports are mixed with plain ones, so a count of all ports would give 4 instead of 2.
void two_casing_ports(sim::services &s) {
  s.set_ports({plain_port("gpio0", true), casing_port("casing0", true), plain_port("gpio1", false),
               casing_port("casing1", false)});
  s.io2d_appear();
}
void no_casing_port(sim::services &s) {
  s.set_ports({plain_port("gpio0", true), plain_port("gpio1", false)});
  s.io2d_appear();
}
// The mode is set after io2d appears but still before start(), so the slots' calls all meet the
// error.
void failing_io2d(sim::services &s) {
  two_casing_ports(s);
  s.set_port_mode(sim::reply_mode::error);
}

// The rule behind the table: a count from casd other than 0 and -1 is the answer, and io2d is not
// asked. With 0, -1 or no usable count, io2d's casing ports decide. If they give nothing either,
// slot 3 falls back to what casd said: CASING_NONE for 0, CASING_NO_DATA otherwise. Slot 2 gives
// CASING_TYPE only for a count above 0, and TYPES_NOT_READY only when neither service is there.
const count_case count_cases[] = {
    {.label = "no_service",
     .setup = [](sim::services &) {},
     .count = CASING_NO_DATA,
     .types = TYPES_NOT_READY},
    {.label = "casd_3_detectors_io2d_not_asked",
     .setup =
         [](sim::services &s) {
           // Both services have items: the answer is 3, not 2 or 5, so casd wins and nothing is
           // added up.
           three_detectors(s);
           two_casing_ports(s);
         },
     .count = 3,
     .types = CASING_TYPE},
    {.label = "casd_3_detectors_io2d_absent",
     .setup = three_detectors,
     .count = 3,
     .types = CASING_TYPE},
    {.label = "casd_count_without_detector_list",
     .setup =
         [](sim::services &s) {
           // The count is the cached property, whatever GetDetectorStates would say.
           casd_count(s, 5);
         },
     .count = 5,
     .types = CASING_TYPE},
    {.label = "casd_largest_count",
     .setup = [](sim::services &s) { casd_count(s, 2147483647); },
     .count = 2147483647,
     .types = CASING_TYPE},
    {.label = "casd_0_io2d_two_casing_ports",
     .setup =
         [](sim::services &s) {
           // Each slot asks io2d once, whatever the number of ports, which makes 2 calls for the
           // pair.
           casd_count(s, 0);
           two_casing_ports(s);
         },
     .count = 2,
     .types = CASING_TYPE,
     .port_calls = 2},
    {.label = "casd_0_io2d_absent",
     .setup = [](sim::services &s) { casd_count(s, 0); },
     .count = CASING_NONE,
     .types = 0},
    {.label = "casd_0_io2d_no_casing_port",
     .setup =
         [](sim::services &s) {
           // casd did answer, with 0, so finding no port means no items and not missing data.
           casd_count(s, 0);
           no_casing_port(s);
         },
     .count = CASING_NONE,
     .types = 0,
     .port_calls = 2},
    {.label = "casd_0_io2d_call_fails",
     .setup =
         [](sim::services &s) {
           // A failed call to io2d counts as no casing port; casd's 0 stands.
           casd_count(s, 0);
           failing_io2d(s);
         },
     .count = CASING_NONE,
     .types = 0,
     .port_calls = 2},
    {.label = "casd_absent_io2d_no_casing_port",
     .setup = no_casing_port,
     .count = CASING_NO_DATA,
     .types = 0,
     .port_calls = 2},
    {.label = "casd_absent_io2d_call_fails",
     .setup = failing_io2d,
     .count = CASING_NO_DATA,
     .types = 0,
     .port_calls = 2},
    {.label = "casd_absent_io2d_two_casing_ports",
     .setup = two_casing_ports,
     .count = 2,
     .types = CASING_TYPE,
     .port_calls = 2},
    {.label = "casd_minus_3_io2d_not_asked",
     .setup =
         [](sim::services &s) {
           // A negative count other than -1 is passed on unchanged, and it keeps io2d from being
           // asked although it has two casing ports. Slot 2 does not take it for items.
           casd_count(s, -3);
           two_casing_ports(s);
         },
     .count = -3,
     .types = 0},
    {.label = "casd_minus_1_io2d_absent",
     .setup = [](sim::services &s) { casd_count(s, -1); },
     .count = CASING_NO_DATA,
     .types = 0},
    {.label = "casd_minus_1_like_missing_io2d_two_casing_ports",
     .setup =
         [](sim::services &s) {
           // -1 has the value of CASING_NO_DATA, so unlike -3 it reads as no count and io2d is
           // asked. The property does exist, so no reload is expected.
           casd_count(s, -1);
           two_casing_ports(s);
         },
     .count = 2,
     .types = CASING_TYPE,
     .port_calls = 2},
    {.label = "casd_without_property_io2d_absent",
     .setup =
         [](sim::services &s) {
           // With casd present, slot 2 gives 0 and not TYPES_NOT_READY, even though the count is
           // unknown.
           s.set_num_detectors(num_detectors_absent());
           s.casd_appear();
         },
     .count = CASING_NO_DATA,
     .types = 0,
     .reloads = true},
    {.label = "casd_without_property_io2d_two_casing_ports",
     .setup =
         [](sim::services &s) {
           s.set_num_detectors(num_detectors_absent());
           s.casd_appear();
           two_casing_ports(s);
         },
     .count = 2,
     .types = CASING_TYPE,
     .port_calls = 2,
     .reloads = true},
    // A count of another type is no count: read as int32 it would be 0.
    {.label = "casd_property_string_counts_as_missing",
     .setup =
         [](sim::services &s) {
           // The property is there, only of the wrong type, so reloads stays false and a single
           // GetAll is expected.
           s.set_num_detectors(num_detectors_other(g_variant_new_string("3")));
           s.casd_appear();
         },
     .count = CASING_NO_DATA,
     .types = 0},
    {.label = "casd_property_uint32_counts_as_missing",
     .setup =
         [](sim::services &s) {
           // The value 3 would fit an int32; the type decides, not the value.
           s.set_num_detectors(num_detectors_other(g_variant_new_uint32(3)));
           s.casd_appear();
         },
     .count = CASING_NO_DATA,
     .types = 0},
    {.label = "casd_property_int64_counts_as_missing_io2d_two_casing_ports",
     .setup =
         [](sim::services &s) {
           s.set_num_detectors(num_detectors_other(g_variant_new_int64(3)));
           s.casd_appear();
           two_casing_ports(s);
         },
     .count = 2,
     .types = CASING_TYPE,
     .port_calls = 2},
};

class count_and_types : public plugin_test, public ::testing::WithParamInterface<count_case> {};

// Counts only the calls the two slots make: the reload's GetAll, which may
// reach casd at any time after start(), is waited for first.
TEST_P(count_and_types, slots_3_and_2) {
  const count_case &c = GetParam();
  c.setup(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  if (c.reloads) {
    // 2 is the proxy's own load plus the reload.
    ASSERT_NO_FATAL_FAILURE(wait_for("the plugin's reload of casd's properties",
                                     [&] { return get_all_calls(sim()) == 2; }));
  }
  // The slots are measured as the difference of two snapshots, so calls made during start() do not
  // count against them.
  const sim::call_counts before = sim().counts();
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), c.count);
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), c.types);
  const sim::call_counts after = sim().counts();
  EXPECT_EQ(after.get_port_props - before.get_port_props, c.port_calls);
  // The detector count is read from the proxy's cache, never from the bus.
  EXPECT_EQ(after.get_detector_states - before.get_detector_states, 0u);
  EXPECT_EQ(after.get_properties - before.get_properties, 0u);
  // The proxy's own load, and the reload only without NumDetectors.
  std::size_t loads = sim().casd_present() ? 1 : 0;
  // casd without NumDetectors gives 1 + 1 = 2, casd with it 1, and no casd 0.
  if (c.reloads) ++loads;
  EXPECT_EQ(get_all_calls(sim()), loads);
  // Holds for the failing cases too: a refused GetPortProps writes no line from these slots.
  EXPECT_THAT(captured_log(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(cases, count_and_types, ::testing::ValuesIn(count_cases), case_label());

class count : public plugin_test {};

TEST_F(count, other_types_give_0_without_asking_a_service) {
  // Items exist, and finding them would take a call to io2d.
  casd_count(sim(), 0);
  two_casing_ports(sim());
  ASSERT_NO_FATAL_FAILURE(start());
  // 0x21, 0x30, 0x7fffffff, 0x80000020 and 0xffffffff contain the bit of CASING_TYPE (0x20), so a
  // bit test in place of a comparison would fail here. 0x1f and 0x21 are its direct neighbours.
  for (uint32_t type : {0x0u, 0x1u, 0x10u, 0x1fu, 0x21u, 0x30u, 0x40u, 0x7fffffffu, 0x80000000u,
                        0x80000020u, 0xffffffffu}) {
    EXPECT_EQ(api().get_nr_of_items(type, answered_timeout_ms), CASING_NONE) << "type " << type;
  }
  // Read before the last call below, which does ask io2d.
  EXPECT_EQ(sim().counts().get_port_props, 0u);
  EXPECT_EQ(sim().counts().get_detector_states, 0u);
  // Shows that the zeros above came from the type and not from an empty bus.
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), 2) << "the items exist";
}

// One proxy lives through all the changes. io2d never appears, so a count of 0 or a missing one is
// not replaced by ports.
TEST_F(count, follows_num_detectors_changed_at_run_time) {
  casd_count(sim(), 2);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), 2);
  // A change reaches the plugin's cache some time after it is set, so slot 3 is polled. Each step
  // must expect another value than the one before it, or the wait would end at once and prove
  // nothing.
  auto count_becomes = [&](int n) {
    wait_for("slot 3 to give " + std::to_string(n),
             [&] { return api().get_nr_of_items(CASING_TYPE, answered_timeout_ms) == n; });
  };
  sim().set_num_detectors(num_detectors_value(5));
  ASSERT_NO_FATAL_FAILURE(count_becomes(5));
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), CASING_TYPE);
  sim().set_num_detectors(num_detectors_value(0));
  ASSERT_NO_FATAL_FAILURE(count_becomes(CASING_NONE));
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), 0u);
  // Invalidated: gone from the cache.
  sim().set_num_detectors(num_detectors_absent());
  ASSERT_NO_FATAL_FAILURE(count_becomes(CASING_NO_DATA));
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), 0u) << "casd's proxy is still there";
  // Besides checking a negative count, this parts the two CASING_NO_DATA steps: without it the
  // string below would seem handled before it arrived.
  sim().set_num_detectors(num_detectors_value(-3));
  ASSERT_NO_FATAL_FAILURE(count_becomes(-3));
  sim().set_num_detectors(num_detectors_other(g_variant_new_string("7")));
  ASSERT_NO_FATAL_FAILURE(count_becomes(CASING_NO_DATA));
  // A value of the right type counts again after one of the wrong type.
  sim().set_num_detectors(num_detectors_value(1));
  ASSERT_NO_FATAL_FAILURE(count_becomes(1));
  EXPECT_EQ(sim().counts().get_detector_states, 0u);
  EXPECT_THAT(captured_log(), IsEmpty());
}

}  // namespace
}  // namespace vtest
