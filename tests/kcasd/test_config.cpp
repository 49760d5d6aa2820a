// SPDX-License-Identifier: MIT
// kcasd's key file: what it accepts, and the one line naming the group and
// key of what it refuses, from the parser and from the program (--check and
// a refused start).
#include <gtest/gtest.h>
#include <linux/input.h>

#include <filesystem>

#include "case_label.h"
#include "child_process.h"
#include "config.h"
#include "kcasd_fixture.h"
#include "programs.h"

namespace ktest {
namespace {

// Key-file texts first go straight to the parser, then whole files go to the kcasd program run as
// a child process. Accepted texts are checked through the settings they produce, refused ones
// through the exact error string. The program tests compare exit status and complete output, so an
// extra line fails them. Changing the wording of a message therefore means changing the expected
// text here too.
TEST(config, every_source_with_its_defaults) {
  std::string error;
  const auto c = kcasd::parse_config(R"(# a board with all three
[detector front]
source=input
device-name=gpio-keys
true-when=clear

[detector lid]
source=input
device-path=/dev/input/by-path/platform-gpio-keys-event
switch=SW_LID
true-when=set

[detector rear]
source=gpio
chip=pinctrl-bcm2711
line=COVER
true-when=set

[detector chassis]
source=hwmon
chip=it87
attribute=intrusion1_alarm
true-when=clear
)",
                                     error);
  // Fatal, with the parser's message shown, because the lines below dereference c.
  ASSERT_TRUE(c) << error;
  // Also fatal: the indexes 0 to 3 below rely on it. The order checked is the order of the groups
  // in the file.
  ASSERT_EQ(c->detectors.size(), 4u);
  // std::get throws if the group was parsed as another kind of source, so this line also checks
  // that source=input chose the input settings.
  const auto &front = std::get<kcasd::input_settings>(c->detectors[0].source);
  EXPECT_EQ(c->detectors[0].name, "front");
  EXPECT_EQ(front.name, "gpio-keys");
  // The front group has no switch key, so this is the default code; the lid group below shows an
  // explicit one. The braces make the macro unsigned like the field, avoiding a signed comparison.
  EXPECT_EQ(front.code, unsigned{SW_MACHINE_COVER});
  // true-when=clear gives false here and true-when=set gives true: the field is the detector's
  // value while the switch is set.
  EXPECT_FALSE(c->detectors[0].value_when_set);
  EXPECT_EQ(std::get<kcasd::input_settings>(c->detectors[1].source).code, unsigned{SW_LID});
  EXPECT_TRUE(c->detectors[1].value_when_set);
  EXPECT_EQ(std::get<kcasd::gpio_settings>(c->detectors[2].source).line_name, "COVER");
  const auto &chassis = std::get<kcasd::hwmon_settings>(c->detectors[3].source);
  EXPECT_EQ(chassis.attribute, "intrusion1_alarm");
  // No interval-ms is given, so this is the default of one second.
  EXPECT_EQ(chassis.interval_ms, 1000u);
}

// One refused key file. Since error is compared in full, a text with several mistakes also fixes
// which of them is reported first.
struct refused_case {
  std::string label;
  std::string text;
  std::string error;  // the whole line
};

// Carries the parameter alone; each case parses its own text and needs no bus, folder or process.
class refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused, with_its_group_and_key) {
  std::string error;
  // The result must be empty as well as the message right, so a parser that reports an error but
  // still returns settings fails.
  EXPECT_FALSE(kcasd::parse_config(GetParam().text, error));
  EXPECT_EQ(error, GetParam().error);
}

// Opens a group named d, which is why the rows built on it expect a message starting with
// [detector d]. A row then adds just the keys it is about.
constexpr char head[] = "[detector d]\n";

// Several rows depend on the order of the parser's checks. key_of_another_source,
// input_relative_path and input_not_a_switch also lack true-when, yet expect the complaint about
// their own key, so a missing true-when must be reported after those. The row with two bad
// backslashes expects the first. later_group_refused_too has a complete group d, so the error must
// name e. The text after "not a key file: " in not_a_key_file is GLib's own, curly quotes
// included, and follows GLib's wording.
INSTANTIATE_TEST_SUITE_P(
    cases, refused,
    ::testing::Values(
        refused_case{
            .label = "empty", .text = "", .error = "no [detector NAME] group: nothing to serve"},
        refused_case{.label = "not_a_key_file",
                     .text = "detector\n",
                     .error = "not a key file: Key file contains line “detector” which is not a "
                              "key-value pair, group, or comment"},
        refused_case{.label = "other_group",
                     .text = "[service]\nx=1\n",
                     .error = "[service]: not a [detector NAME] group"},
        refused_case{.label = "no_name",
                     .text = "[detector ]\nsource=input\n",
                     .error = "[detector ]: a detector needs a name: [detector NAME]"},
        refused_case{.label = "no_source",
                     .text = std::string(head) + "true-when=set\n",
                     .error = "[detector d] source: missing"},
        refused_case{.label = "unknown_source",
                     .text = std::string(head) + "source=acpi\ntrue-when=set\n",
                     .error = "[detector d] source: not input, gpio or hwmon: acpi"},
        // A key file's "\n" is a newline in the value: the message escapes it.
        refused_case{.label = "value_shown_on_one_line",
                     .text = std::string(head) + "source=in\\nput\ntrue-when=set\n",
                     .error = "[detector d] source: not input, gpio or hwmon: in\\nput"},
        refused_case{
            .label = "bad_escape_then_a_backslash_at_the_end",
            .text = std::string(head) + "source=hwmon\nchip=it86\nattribute=intrusion0\\_alarm\\\n",
            .error = "[detector d] attribute: '\\_' is not an escape (\\s, \\n, \\t, \\r, \\\\)"},
        refused_case{.label = "no_mapping",
                     .text = std::string(head) + "source=gpio\nchip=c\nline=l\n",
                     .error = "[detector d] true-when: missing"},
        refused_case{.label = "bad_mapping",
                     .text = std::string(head) + "source=gpio\nchip=c\nline=l\ntrue-when=open\n",
                     .error = "[detector d] true-when: not set or clear: open"},
        refused_case{.label = "key_of_another_source",
                     .text = std::string(head) + "source=gpio\nchip=c\nline=l\ndevice-name=x\n",
                     .error = "[detector d] device-name: not a key of source=gpio"},
        refused_case{.label = "input_without_device",
                     .text = std::string(head) + "source=input\ntrue-when=set\n",
                     .error = "[detector d] device-name: missing (give one of device-name, "
                              "device-phys, device-path)"},
        refused_case{.label = "input_two_ways",
                     .text = std::string(head) +
                             "source=input\ndevice-name=a\ndevice-phys=b\ntrue-when=set\n",
                     .error = "[detector d] device-name: give only one of device-name, "
                              "device-phys, device-path"},
        refused_case{.label = "input_relative_path",
                     .text = std::string(head) + "source=input\ndevice-path=event0\n",
                     .error = "[detector d] device-path: not an absolute path: event0"},
        refused_case{.label = "input_not_a_switch",
                     .text = std::string(head) + "source=input\ndevice-name=a\nswitch=KEY_A\n",
                     .error = "[detector d] switch: not a switch code: KEY_A"},
        refused_case{.label = "gpio_without_line",
                     .text = std::string(head) + "source=gpio\nchip=c\ntrue-when=set\n",
                     .error = "[detector d] line: missing"},
        refused_case{.label = "gpio_empty_chip",
                     .text = std::string(head) + "source=gpio\nchip=\nline=l\ntrue-when=set\n",
                     .error = "[detector d] chip: empty"},
        refused_case{.label = "hwmon_not_an_alarm",
                     .text = std::string(head) +
                             "source=hwmon\nchip=it87\nattribute=temp1_input\ntrue-when=set\n",
                     .error = "[detector d] attribute: not an intrusionN_alarm attribute: "
                              "temp1_input"},
        refused_case{.label = "hwmon_interval_too_short",
                     .text = std::string(head) +
                             "source=hwmon\nchip=it87\nattribute=intrusion0_alarm\n"
                             "interval-ms=1\ntrue-when=set\n",
                     .error = "[detector d] interval-ms: not a whole number from 10 to 3600000: 1"},
        refused_case{.label = "hwmon_chip_path",
                     .text = std::string(head) +
                             "source=hwmon\nchip=../x\nattribute=intrusion0_alarm\ntrue-when=set\n",
                     .error = "[detector d] chip: a chip name has no '/': ../x"},
        refused_case{.label = "later_group_refused_too",
                     .text = std::string(head) +
                             "source=gpio\nchip=c\nline=l\ntrue-when=set\n[detector e]\n"
                             "source=gpio\nchip=c\ntrue-when=set\n",
                     .error = "[detector e] line: missing"}),
    vtest::case_label());

// Runs kcasd to its end on a file in a temporary folder. No bus is set up here, since --check and
// a refused start are both expected to exit by themselves.
class program : public ::testing::Test {
 protected:
  program() {
    ctx_ = g_main_context_new();
    // GIO work started on this thread now completes in this context, so one test's child events do
    // not land in the default context.
    g_main_context_push_thread_default(ctx_);
    g_autofree char *d = g_dir_make_tmp("kcasd-config-XXXXXX", nullptr);
    dir_ = d;
  }
  ~program() override {
    // The pop must name the context on top of the thread's stack, so it mirrors the push and comes
    // before the reference is dropped.
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // kcasd with args on a file holding text, run to its end.
  vtest::child &run(const std::string &text, std::vector<std::string> args) {
    // Every call reuses this one path, so the expected messages can spell it out and a later run
    // replaces the earlier text.
    const std::string file = dir_ + "/kcasd.conf";
    g_file_set_contents(file.c_str(), text.c_str(), -1, nullptr);
    // The fixed arguments go in front of the caller's: {"--check"} becomes the program, --config,
    // the file, then --check.
    args.insert(args.begin(), {fake_kcasd_path, "--config", file});
    // Replaces the child of an earlier call, so a reference returned by that call must not be used
    // after this one.
    child_ = std::make_unique<vtest::child>("kcasd", args, std::vector<vtest::env_change>{}, ctx_);
    // Non-fatal, so the reference is returned even if the child is still running at the deadline;
    // the callers then check the exit status themselves.
    EXPECT_TRUE(child_->finish(vtest::deadline));
    return *child_;
  }
  GMainContext *ctx_;
  std::string dir_;
  std::unique_ptr<vtest::child> child_;
};

TEST_F(program, check_says_what_a_file_configures) {
  auto &c = run("[detector front]\nsource=gpio\nchip=c\nline=l\ntrue-when=clear\n", {"--check"});
  EXPECT_EQ(c.wait_exit(vtest::deadline), 0) << c.transcript();
  // Compared whole: one summary line with the count, then an indented line for the detector with
  // its source and mapping.
  EXPECT_EQ(c.out(), dir_ + "/kcasd.conf: 1 detector\n  front (gpio, true when clear)");
}

// Refused with one line, by --check and by a start alike, before any bus.
TEST_F(program, a_bad_file_is_refused_in_one_line) {
  // The empty list is a plain start. Both must give the same status and the same line, so a file
  // that fails --check fails in service the same way.
  for (const auto &args : {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
    auto &c = run("[detector front]\nsource=gpio\nchip=c\ntrue-when=clear\n", args);
    EXPECT_EQ(c.wait_exit(vtest::deadline), 1) << c.transcript();
    // The prefix names the program and the file; the rest is the parser's message unchanged.
    EXPECT_EQ(c.err(), "kcasd: " + dir_ + "/kcasd.conf: [detector front] line: missing");
  }
}

// The examples that the docs show and the package ships.
TEST_F(program, every_example_passes_check) {
  std::size_t n = 0;
  // Each entry is read as a key file, so a subfolder or an unrelated file placed there fails the
  // test.
  for (const auto &e : std::filesystem::directory_iterator(KTEST_EXAMPLES)) {
    g_autofree char *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(e.path().c_str(), &text, nullptr, nullptr));
    auto &c = run(text, {"--check"});
    // The path and transcript go into the failure message because the loop carries on to the next
    // example.
    EXPECT_EQ(c.wait_exit(vtest::deadline), 0) << e.path() << "\n" << c.transcript();
    ++n;
  }
  // An empty folder would pass the loop without checking anything; the minimum count catches that,
  // and has to be lowered if examples are removed below three.
  EXPECT_GE(n, 3u);
}

}  // namespace
}  // namespace ktest
