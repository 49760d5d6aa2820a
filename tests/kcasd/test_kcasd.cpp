// SPDX-License-Identifier: MIT
// kcasd through the plugin: each source against what the kernel would give
// (a sysfs folder, input devices, GPIO chips), the order and count of the
// detectors, and no state for a source that is gone.
#include <gio/gio.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "case_label.h"
#include "contract.h"
#include "kcasd_fixture.h"
#include "programs.h"

namespace ktest {
namespace {

constexpr char input_by_name[] = R"([detector cover]
source=input
device-name=gpio-keys
true-when=clear
)";

constexpr char hwmon_alarm[] = R"([detector chassis]
source=hwmon
chip=it87
attribute=intrusion0_alarm
interval-ms=20
true-when=clear
)";

constexpr char gpio_line[] = R"([detector lid]
source=gpio
chip=pinctrl-bcm2711
line=LID
true-when=set
)";

// casd's boolean is true-when's reading; the plugin's state is its negation.
TEST_F(kcasd_test, input_switch_changes_reach_the_plugin) {
  kfake::fake_input dev(at("dev/input/event0"), "gpio-keys", "gpio-keys/input0", SW_MACHINE_COVER,
                        false);
  start(input_by_name);
  // clear -> casd true -> plugin false.
  ASSERT_TRUE(wait_values({r(1, "cover", false)}));
  ASSERT_TRUE(dev.set(true));
  ASSERT_TRUE(wait_values({r(1, "cover", true)}));
  ASSERT_TRUE(dev.set(false));
  EXPECT_TRUE(wait_values({r(1, "cover", false)}));
}

struct lookup_case {
  std::string label;
  std::string keys;  // how the detector names its device
};

class input_lookup : public kcasd_test, public ::testing::WithParamInterface<lookup_case> {};

// Two devices with the switch: only the one named, by any of the three ways, is read.
TEST_P(input_lookup, finds_the_device_named) {
  kfake::fake_input other(at("dev/input/event0"), "other", "isa0060/serio0/input0",
                          SW_MACHINE_COVER, false);
  kfake::fake_input wanted(at("dev/input/event1"), "gpio-keys", "gpio-keys/input0",
                           SW_MACHINE_COVER, true);
  std::string keys = GetParam().keys;
  if (const auto at_dir = keys.find('@'); at_dir != std::string::npos)
    keys.replace(at_dir, 1, dir_);
  start("[detector cover]\nsource=input\n" + keys + "\ntrue-when=set\n");
  EXPECT_TRUE(wait_values({r(1, "cover", false)}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, input_lookup,
    ::testing::Values(lookup_case{.label = "by_name", .keys = "device-name=gpio-keys"},
                      lookup_case{.label = "by_phys", .keys = "device-phys=gpio-keys/input0"},
                      lookup_case{.label = "by_path", .keys = "device-path=@/dev/input/event1"}),
    vtest::case_label());

// A device of that name without the switch is not taken for the detector.
TEST_F(kcasd_test, a_device_without_the_switch_is_not_read) {
  kfake::fake_input lid(at("dev/input/event0"), "gpio-keys", "", SW_LID, false);
  start(input_by_name);
  EXPECT_TRUE(wait_values({}, CASING_NO_DATA));
  kfake::fake_input cover(at("dev/input/event1"), "gpio-keys", "", SW_MACHINE_COVER, true);
  EXPECT_TRUE(wait_values({r(1, "cover", true)}));
}

// Unplugged: no state at all (the plugin's "no data"), never the last one;
// plugged in again: read again, with the new device's state.
TEST_F(kcasd_test, an_unplugged_input_device_reads_as_no_data_until_it_is_back) {
  auto dev = std::make_unique<kfake::fake_input>(at("dev/input/event3"), "gpio-keys", "",
                                                 SW_MACHINE_COVER, false);
  start(input_by_name);
  ASSERT_TRUE(wait_values({r(1, "cover", false)}));
  dev.reset();
  ASSERT_TRUE(wait_values({}, CASING_NO_DATA));
  EXPECT_TRUE(kcasd_->expect_err("detector cover: no reading: ", vtest::deadline));
  // Slot 3 still counts the detector: its place does not go to another.
  EXPECT_EQ(host_.api().get_nr_of_items(CASING_TYPE, 1000), 1);
  dev = std::make_unique<kfake::fake_input>(at("dev/input/event4"), "gpio-keys", "",
                                            SW_MACHINE_COVER, true);
  EXPECT_TRUE(wait_values({r(1, "cover", true)}));
}

TEST_F(kcasd_test, a_device_missing_at_start_is_picked_up_when_it_comes) {
  start(input_by_name);
  EXPECT_EQ(host_.api().get_nr_of_items(CASING_TYPE, 1000), 1);
  ASSERT_TRUE(wait_values({}, CASING_NO_DATA));
  kfake::fake_input dev(at("dev/input/event0"), "gpio-keys", "", SW_MACHINE_COVER, false);
  EXPECT_TRUE(wait_values({r(1, "cover", false)}));
}

// /dev/input made only after the start, as on a board whose first input
// device comes late.
TEST_F(kcasd_test, an_input_folder_made_later_is_watched) {
  std::filesystem::remove(at("dev/input"));
  start(input_by_name);
  ASSERT_TRUE(wait_values({}, CASING_NO_DATA));
  std::filesystem::create_directory(at("dev/input"));
  kfake::fake_input dev(at("dev/input/event0"), "gpio-keys", "", SW_MACHINE_COVER, true);
  EXPECT_TRUE(wait_values({r(1, "cover", true)}));
}

TEST_F(kcasd_test, hwmon_alarm_is_read_at_the_interval) {
  write_file("sys/class/hwmon/hwmon0/name", "coretemp\n");
  write_file("sys/class/hwmon/hwmon1/name", "it87\n");
  write_file("sys/class/hwmon/hwmon1/intrusion0_alarm", "0\n");
  start(hwmon_alarm);
  ASSERT_TRUE(wait_values({r(1, "chassis", false)}));
  write_file("sys/class/hwmon/hwmon1/intrusion0_alarm", "1\n");
  ASSERT_TRUE(wait_values({r(1, "chassis", true)}));
  // Unreadable, then gone with its chip: no state; a chip that comes back
  // under another number is found again.
  write_file("sys/class/hwmon/hwmon1/intrusion0_alarm", "garbage\n");
  ASSERT_TRUE(wait_values({}, CASING_NO_DATA));
  std::filesystem::remove_all(at("sys/class/hwmon/hwmon1"));
  EXPECT_TRUE(kcasd_->expect_err("no reading", vtest::deadline));
  write_file("sys/class/hwmon/hwmon2/name", "it87\n");
  write_file("sys/class/hwmon/hwmon2/intrusion0_alarm", "0\n");
  EXPECT_TRUE(wait_values({r(1, "chassis", false)}));
}

TEST_F(kcasd_test, gpio_line_edges_reach_the_plugin_and_an_unbound_chip_reads_no_data) {
  kfake::fake_gpio_chip other(at("dev/gpiochip0"), "other-chip", "LID", true);
  auto chip =
      std::make_unique<kfake::fake_gpio_chip>(at("dev/gpiochip1"), "pinctrl-bcm2711", "LID", false);
  start(gpio_line);
  // inactive -> casd false -> plugin true.
  ASSERT_TRUE(wait_values({r(1, "lid", true)}));
  ASSERT_TRUE(chip->set(true));
  ASSERT_TRUE(wait_values({r(1, "lid", false)}));
  chip.reset();
  ASSERT_TRUE(wait_values({}, CASING_NO_DATA));
  chip =
      std::make_unique<kfake::fake_gpio_chip>(at("dev/gpiochip2"), "pinctrl-bcm2711", "LID", false);
  EXPECT_TRUE(wait_values({r(1, "lid", true)}));
}

// Three sources, reported in the file's order; while one is missing, the
// call fails with an error naming it and the count stays.
TEST_F(kcasd_test, detectors_in_file_order_and_a_missing_one_named_in_the_error) {
  write_file("sys/class/hwmon/hwmon0/name", "it87\n");
  write_file("sys/class/hwmon/hwmon0/intrusion0_alarm", "1\n");
  kfake::fake_input dev(at("dev/input/event0"), "gpio-keys", "", SW_MACHINE_COVER, true);
  auto chip =
      std::make_unique<kfake::fake_gpio_chip>(at("dev/gpiochip0"), "pinctrl-bcm2711", "LID", true);
  start(std::string(gpio_line) + hwmon_alarm + input_by_name);
  ASSERT_TRUE(wait_values({r(1, "lid", false), r(2, "chassis", true), r(3, "cover", true)}));
  EXPECT_EQ(host_.api().get_nr_of_items(CASING_TYPE, 1000), 3);

  chip.reset();
  ASSERT_TRUE(wait_values({}, CASING_NO_DATA));
  EXPECT_EQ(host_.api().get_nr_of_items(CASING_TYPE, 1000), 3);
  namespace contract = velk::contract;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus_.connection(), contract::casd.bus_name, contract::casd.object_path,
      contract::casd.interface_name, contract::get_detector_states_method, nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_FALSE(reply);
  g_autofree char *name = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(name, "com.vorn.OpenCasingDetection.Error.NoReading");
  EXPECT_NE(std::string(error->message).find("detector lid: "), std::string::npos)
      << error->message;
  EXPECT_EQ(std::string(error->message).find("chassis"), std::string::npos) << error->message;
}

// The PropertiesChanged a client may get never invalidates NumDetectors:
// the value is there from the first GetAll on, and never taken away.
TEST_F(kcasd_test, num_detectors_is_the_configured_count_from_the_start) {
  start(std::string(gpio_line) + input_by_name);
  namespace contract = velk::contract;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) all = g_dbus_connection_call_sync(
      bus_.connection(), contract::casd.bus_name, contract::casd.object_path,
      contract::properties_interface, "GetAll", g_variant_new("(s)", contract::casd.interface_name),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(all) << error->message;
  g_autoptr(GVariant) dict = g_variant_get_child_value(all, 0);
  int32_t n = -1;
  EXPECT_TRUE(g_variant_lookup(dict, contract::num_detectors_property, "i", &n));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(host_.api().get_nr_of_items(CASING_TYPE, 1000), 2);
}

// Type=notify: systemd hears READY=1 once casd's name is owned, not before.
TEST_F(kcasd_test, tells_systemd_it_is_ready_once_the_name_is_owned) {
  const std::string path = at("notify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  start(input_by_name, {{"NOTIFY_SOCKET", path}});
  // start() saw "serving on the bus" first; the datagram follows it.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(vtest::deadline.count() * 1000)), 1);
  char said[64] = {};
  EXPECT_EQ(recv(fd, said, sizeof said - 1, 0), 7);
  EXPECT_STREQ(said, "READY=1");
  close(fd);
}

}  // namespace
}  // namespace ktest
