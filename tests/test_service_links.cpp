// SPDX-License-Identifier: MIT
// Service links: the plugin follows each service's bus name, holds a proxy
// while the name has an owner, and logs what it sees.
#include <gmock/gmock.h>

#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One service, with data that makes the plugin's readers tell whether it
// holds a proxy for it (the other service staying absent).
struct link_case {
  const char *label;
  const char *bus_name;
  // Pointers to members, so one test body can drive either service; they are called on the
  // simulator with the .* operator.
  void (sim::services::*appear)();
  void (sim::services::*vanish)();
  // Gives the service data worth `items` casing items.
  void (*give_items)(sim::services &, int items);
};

// Makes detector0, detector1 and so on, so the count the readers report equals items.
void casd_items(sim::services &s, int items) {
  std::vector<sim::detector> detectors;
  for (int i = 0; i < items; ++i) detectors.push_back({"detector" + std::to_string(i), true});
  s.set_detectors(detectors);
}

// Publishes one port more than items: for 2 there are three ports, and a reader that counted the
// plain gpio0 would report 3.
void io2d_items(sim::services &s, int items) {
  std::vector<sim::port> ports{plain_port("gpio0", true)};
  for (int i = 0; i < items; ++i) ports.push_back(casing_port("casing" + std::to_string(i), true));
  s.set_ports(ports);
}

// A watch of our own on a name, in the host's context. GIO dispatches a name
// change to the watches of one connection in the order they were made, so
// once this one (made after the plugin's) has seen a change, the plugin's
// watch would have seen it too.
class name_watch {
 public:
  // Hands this to GIO as user data, so the object must stay at its address while the watch lives.
  // The callbacks run later from the main context, when the counters declared after id_ have been
  // set to zero.
  explicit name_watch(const char *name)
      : id_(g_bus_watch_name(G_BUS_TYPE_SYSTEM, name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                             on_vanished, this, nullptr)) {}
  // Ends the watch before the object goes, since its callbacks write through the stored pointer.
  ~name_watch() { g_bus_unwatch_name(id_); }
  // A copy would unwatch the same id a second time, and the callbacks would still count in the
  // original.
  name_watch(const name_watch &) = delete;
  name_watch &operator=(const name_watch &) = delete;
  unsigned appeared() const { return appeared_; }
  // GIO also reports the initial state, so a watch made while the name has no owner starts by
  // counting 1 here. Make it while the service is present if the count is to mean real departures.
  unsigned vanished() const { return vanished_; }

 private:
  static void on_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer self) noexcept {
    ++static_cast<name_watch *>(self)->appeared_;
  }
  static void on_vanished(GDBusConnection *, const gchar *, gpointer self) noexcept {
    ++static_cast<name_watch *>(self)->vanished_;
  }
  guint id_;
  unsigned appeared_ = 0, vanished_ = 0;
};

// Only the row's own service ever appears, so in the io2d row casd is absent and the count has to
// come from the ports.
const link_case link_cases[] = {
    {.label = velk::contract::casd.short_name,
     .bus_name = velk::contract::casd.bus_name,
     .appear = &sim::services::casd_appear,
     .vanish = &sim::services::casd_vanish,
     .give_items = casd_items},
    {.label = velk::contract::io2d.short_name,
     .bus_name = velk::contract::io2d.bus_name,
     .appear = &sim::services::io2d_appear,
     .vanish = &sim::services::io2d_vanish,
     .give_items = io2d_items},
};

class links : public plugin_test {};

class service_link : public plugin_test, public ::testing::WithParamInterface<link_case> {
 protected:
  void appear() { (sim().*GetParam().appear)(); }
  void vanish() { (sim().*GetParam().vanish)(); }

  // What the readers say while only this service may be on the bus.
  void expect_proxy(int items) {
    // Needs items above 0, because the type check below expects CASING_TYPE, which an empty
    // service does not give.
    EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), items);
    EXPECT_EQ(api().get_supported_types(answered_timeout_ms), CASING_TYPE);
  }
  void expect_no_proxy() {
    EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
    // Only with no proxy on either link: a kept proxy would give 0 here.
    EXPECT_EQ(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY);
    const values_result values = get_values();
    EXPECT_EQ(values.result, CASING_NO_DATA);
    EXPECT_TRUE(values.out_untouched);
  }
};

TEST_F(links, absent_services_log_no_name_at_info_and_readers_find_no_proxy) {
  // Calls init() directly because the start-up lines are the subject here; the tests that use
  // start() expect a log without them.
  ASSERT_EQ(host().init(), 0);
  ASSERT_NO_FATAL_FAILURE(wait_for_line(no_name_line(velk::contract::casd.bus_name)));
  ASSERT_NO_FATAL_FAILURE(wait_for_line(no_name_line(velk::contract::io2d.bus_name)));
  // The answers for the two names may come in either order.
  EXPECT_THAT(captured_log(), UnorderedElementsAre(no_name_line(velk::contract::casd.bus_name),
                                                   no_name_line(velk::contract::io2d.bus_name)));
  for (const auto &line : captured_log()) EXPECT_EQ(line.level(), LOG_INFO) << line;
  // Leaves the final check of the log to cover the readers alone.
  clear_captured_log();
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY);
  const values_result values = get_values();
  EXPECT_EQ(values.result, CASING_NO_DATA);
  EXPECT_TRUE(values.out_untouched);
  EXPECT_THAT(captured_log(), IsEmpty()) << "readers finding no proxy log nothing";
}

TEST_P(service_link, appearing_later_logs_appeared_at_debug_and_builds_a_proxy) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Shows that there is no proxy beforehand, so the one found at the end must come from the
  // appearance.
  ASSERT_NO_FATAL_FAILURE(expect_no_proxy());
  // Set before the name appears, so the new proxy's first load already finds the items.
  GetParam().give_items(sim(), 2);
  appear();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(appeared_line(GetParam().bus_name)));
  EXPECT_THAT(captured_log(), ElementsAre(appeared_line(GetParam().bus_name)));
  // The wait above has made sure of at least one line, so at(0) has an element even if the
  // comparison before it failed.
  EXPECT_EQ(captured_log().at(0).level(), LOG_DEBUG);
  // Asked as soon as the line is in the log, so the proxy has to be usable by the time the plugin
  // reports the name.
  expect_proxy(2);
}

TEST_P(service_link, vanishing_logs_lost_name_at_warning_and_drops_the_proxy) {
  GetParam().give_items(sim(), 1);
  appear();
  // Starting with the service already present leaves no appeared line in the log, which is why the
  // lost line can be expected alone.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expect_proxy(1));
  vanish();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(lost_line(GetParam().bus_name)));
  EXPECT_THAT(captured_log(), ElementsAre(lost_line(GetParam().bus_name)));
  EXPECT_EQ(captured_log().at(0).level(), LOG_WARNING);
  clear_captured_log();
  expect_no_proxy();
  EXPECT_THAT(captured_log(), IsEmpty());
}

TEST_P(service_link, reappearing_rebuilds_the_proxy) {
  ASSERT_NO_FATAL_FAILURE(start());
  GetParam().give_items(sim(), 1);
  appear();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(appeared_line(GetParam().bus_name)));
  ASSERT_NO_FATAL_FAILURE(expect_proxy(1));
  vanish();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(lost_line(GetParam().bus_name)));
  ASSERT_NO_FATAL_FAILURE(expect_no_proxy());
  // New data while away: only a new proxy knows them.
  GetParam().give_items(sim(), 3);
  appear();
  // The log has not been cleared, so the wait asks for the second such line; a wait for one would
  // be met at once by the first appearance.
  ASSERT_NO_FATAL_FAILURE(wait_for_line(appeared_line(GetParam().bus_name), 2));
  // A proxy kept from before would still stand for 1 item, so 3 proves the rebuild.
  expect_proxy(3);
  EXPECT_THAT(captured_log(),
              ElementsAre(appeared_line(GetParam().bus_name), lost_line(GetParam().bus_name),
                          appeared_line(GetParam().bus_name)));
}

INSTANTIATE_TEST_SUITE_P(cases, service_link, ::testing::ValuesIn(link_cases), case_label());

TEST_F(links, cleanup_with_both_services_present_releases_both_proxies) {
  sim().set_detectors({{"lid", true}, {"door", false}});
  sim().set_ports({casing_port("casing0", true)});
  sim().casd_appear();
  sim().io2d_appear();
  ASSERT_NO_FATAL_FAILURE(start());
  // Two detectors against one casing port: the answer 2 shows that casd is preferred while both
  // are present.
  ASSERT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), 2);
  ASSERT_EQ(api().get_supported_types(answered_timeout_ms), CASING_TYPE);
  host().cleanup();
  // Comes after the cleanup so that the counters below hold only calls made by the readers that
  // follow.
  sim().reset_counts();
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY);
  const values_result values = get_values();
  EXPECT_EQ(values.result, CASING_NO_DATA);
  EXPECT_TRUE(values.out_untouched);
  // Both services are still on the bus and would count a call, so zero means the readers sent
  // nothing through a leftover proxy.
  EXPECT_EQ(sim().counts().get_detector_states, 0u);
  EXPECT_EQ(sim().counts().get_port_props, 0u);
  EXPECT_THAT(captured_log(), IsEmpty());
}

TEST_F(links, cleanup_stops_both_watches) {
  sim().set_detectors({{"lid", true}});
  sim().set_ports({casing_port("casing0", true)});
  sim().casd_appear();
  sim().io2d_appear();
  ASSERT_NO_FATAL_FAILURE(start());
  // Cleanup must come before our own watches are made and the names change, so that a plugin watch
  // left behind would have something to log.
  host().cleanup();
  name_watch casd(velk::contract::casd.bus_name), io2d(velk::contract::io2d.bus_name);
  // Waits for the initial reports, so the later counts stand for changes: vanished goes from 0 to
  // 1, then appeared from 1 to 2.
  ASSERT_NO_FATAL_FAILURE(wait_for("our watches to see both names",
                                   [&] { return casd.appeared() == 1 && io2d.appeared() == 1; }));
  sim().casd_vanish();
  sim().io2d_vanish();
  ASSERT_NO_FATAL_FAILURE(wait_for("our watches to see both names go",
                                   [&] { return casd.vanished() == 1 && io2d.vanished() == 1; }));
  // The names return as well, since a leftover watch could react to an appearance and build a
  // proxy again.
  sim().casd_appear();
  sim().io2d_appear();
  ASSERT_NO_FATAL_FAILURE(wait_for("our watches to see both names again",
                                   [&] { return casd.appeared() == 2 && io2d.appeared() == 2; }));
  EXPECT_THAT(captured_log(), IsEmpty()) << "the plugin no longer follows the names";
  // Both names have owners at this point, so only a plugin that has stopped following them can
  // still say it is not ready.
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY);
}

}  // namespace
}  // namespace vtest
