// SPDX-License-Identifier: MIT
// casing-sim --private-bus=system: a private bus that denies by default, as
// a device's system bus does, with the shipped policy, and the words it
// prints that run a host as nobody against it. Run as those words say:
// casing-sim as root, each host through them.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "contract.h"
#include "probe_json.h"
#include "process_test.h"
#include "programs.h"
#include "records.h"

namespace {

using namespace std::chrono_literals;
using vtest::child;
using vtest::contains;
using vtest::deadline;
using vtest::plugin_path;
using vtest::probe_path;
using vtest::sim_path;
namespace contract = velk::contract;

const std::string detectors_scenario = vtest::scenario("detectors.ini");

// What the tests as nobody need root for.
constexpr const char why_root[] =
    "only root may own the names under the shipped policy, and setpriv switches to nobody only "
    "from root";

class private_system_bus : public vtest::process_test {
 protected:
  void TearDown() override {
    process_test::TearDown();
    if (!readable_dir_.empty()) {
      for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const std::string copy = readable_dir_ + "/" + name + ".supp";
        g_remove(copy.c_str());
      }
      g_rmdir(readable_dir_.c_str());
    }
  }

  child &start(const std::string &label, const std::vector<std::string> &argv) {
    std::vector<vtest::env_change> env = {{"G_DEBUG", "fatal-warnings"},
                                          {"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}};
    // Some of them run as nobody.
    const std::vector<vtest::env_change> sanitizers =
        vtest::sanitizer_env_for_another_user(readable_dir());
    env.insert(env.end(), sanitizers.begin(), sanitizers.end());
    return start_child(label, argv, env);
  }

  // A folder of the test's that every user may read, made at first use.
  const std::string &readable_dir() {
    if (readable_dir_.empty()) {
      g_autoptr(GError) error = nullptr;
      g_autofree char *dir = g_dir_make_tmp("velk-casing-test-XXXXXX", &error);
      if (dir == nullptr || g_chmod(dir, 0755) != 0)
        ADD_FAILURE() << "no folder for every user: " << (error ? error->message : "chmod");
      else
        readable_dir_ = dir;
    }
    return readable_dir_;
  }

  // casing-sim on a bus of its own like the system bus; the words it prints
  // for a host go to as_nobody_.
  child &start_sim() {
    child &sim = start("casing-sim", {sim_path, "--private-bus=system", "--exit-on-eof",
                                      "--scenario", detectors_scenario});
    const auto words = sim.expect_out("as-nobody ", deadline);
    EXPECT_TRUE(words) << "no as-nobody line";
    EXPECT_TRUE(sim.expect_out("ready casd=present", deadline)) << "casing-sim did not get ready";
    if (!words) return sim;
    g_auto(GStrv) parsed = nullptr;
    g_autoptr(GError) error = nullptr;
    const std::string line = words->substr(std::strlen("as-nobody "));
    EXPECT_TRUE(g_shell_parse_argv(line.c_str(), nullptr, &parsed, &error))
        << line << ": " << (error ? error->message : "");
    if (!parsed) return sim;
    as_nobody_.assign(parsed, parsed + g_strv_length(parsed));
    // The first word is the shell's VAR=value, which env(1) takes as well.
    const std::string assignment = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=";
    EXPECT_EQ(as_nobody_[0].rfind(assignment, 0), 0u) << line;
    socket_ = as_nobody_[0].substr(assignment.size());
    as_nobody_.insert(as_nobody_.begin(), "/usr/bin/env");
    return sim;
  }

  // The host's command after the printed words, run to its end.
  child &run_as_nobody(const std::string &label, const std::vector<std::string> &host) {
    std::vector<std::string> argv = as_nobody_;
    argv.insert(argv.end(), host.begin(), host.end());
    child &c = start(label, argv);
    EXPECT_TRUE(c.finish(deadline)) << label << " did not end";
    return c;
  }

  // Whether nobody may run program where it is (a clone in a folder from
  // mktemp -d may be closed to nobody; under emulation, the emulator reads it).
  bool nobody_can_run(const std::string &program) {
    child &c = start("access check",
                     {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                      "/usr/bin/test", "-x", program, "-a", "-r", program});
    return c.finish(deadline) && c.wait_exit(0ms) == 0;
  }

  std::vector<std::string> as_nobody_;
  std::string socket_;  // the bus's, as those words give it
  std::string readable_dir_;
};

std::string casd_call(const char *interface, const char *member) {
  return std::string(interface) + "." + member;
}

// What a host as nobody may and may not do on that bus.
struct host_case {
  std::string label;
  std::vector<std::string> host;
  int status;
  std::string out;  // a part of it
  std::string err;  // a part of it
};

void PrintTo(const host_case &c, std::ostream *os) {
  *os << c.label;
}

class hosts_as_nobody : public private_system_bus,
                        public ::testing::WithParamInterface<host_case> {};

TEST_P(hosts_as_nobody, get_what_the_shipped_policy_grants) {
  VTEST_SKIP_UNLESS_ROOT(why_root);
  const host_case &c = GetParam();
  start_sim();
  ASSERT_FALSE(as_nobody_.empty());
  child &host = run_as_nobody(c.label, c.host);
  EXPECT_EQ(host.wait_exit(0ms), c.status);
  EXPECT_TRUE(contains(host.out(), c.out)) << host.out();
  EXPECT_TRUE(contains(host.err(), c.err)) << host.err();
}

const std::vector<std::string> dbus_send = {"/usr/bin/dbus-send", "--system", "--print-reply",
                                            "--reply-timeout=10000"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    cases, hosts_as_nobody,
    ::testing::Values(
        host_case{.label = "runs_as_nobody",
                  .host = {"/usr/bin/id", "-un"},
                  .status = 0,
                  .out = "nobody",
                  .err = ""},
        host_case{.label = "get_detector_states_is_granted",
                  .host = with(dbus_send, {std::string("--dest=") + contract::casd.bus_name,
                                           contract::casd.object_path,
                                           casd_call(contract::casd.interface_name,
                                                     contract::get_detector_states_method)}),
                  .status = 0,
                  .out = "string \"front-cover\"",
                  .err = ""},
        // Denied by the bus's default: the policy grants no Set.
        host_case{
            .label = "properties_set_is_denied",
            .host = with(dbus_send, {std::string("--dest=") + contract::casd.bus_name,
                                     contract::casd.object_path,
                                     casd_call(contract::properties_interface, "Set"),
                                     std::string("string:") + contract::casd.interface_name,
                                     std::string("string:") + contract::num_detectors_property,
                                     "variant:int32:3"}),
            .status = 1,
            .out = "",
            .err = "org.freedesktop.DBus.Error.AccessDenied"},
        host_case{
            .label = "owning_a_service_name_is_denied",
            .host = with(dbus_send, {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.RequestName",
                                     std::string("string:") + contract::io2d.bus_name, "uint32:4"}),
            .status = 1,
            .out = "",
            .err = "org.freedesktop.DBus.Error.AccessDenied"}),
    [](const auto &i) { return i.param.label; });

// The plugin in a host as nobody reads what casing-sim serves; the bus and
// its folder go when casing-sim ends.
TEST_F(private_system_bus, the_probe_as_nobody_reads_the_detectors) {
  VTEST_SKIP_UNLESS_ROOT(why_root);
  child &sim = start_sim();
  ASSERT_FALSE(as_nobody_.empty());
  child &reach =
      run_as_nobody("access check", {"/usr/bin/test", "-x", probe_path, "-a", "-r", plugin_path});
  if (reach.wait_exit(0ms) != 0)
    GTEST_SKIP() << "nobody cannot run " << probe_path << " or read " << plugin_path
                 << " where the build put them";
  child &probe = run_as_nobody("casing-probe as nobody", {probe_path, "--plugin", plugin_path,
                                                          "--json", "--settle", "10000"});
  EXPECT_EQ(probe.wait_exit(0ms), 0);
  vtest::probe_answer a;
  ASSERT_NO_FATAL_FAILURE(vtest::parse_probe_json(probe.out(), a));
  EXPECT_EQ(a.records,
            (std::vector<vtest::record>{{1, "front-cover", true}, {2, "rear-cover", false}}));

  EXPECT_TRUE(contains(sim.out(), "bus=unix:path=" + socket_)) << sim.out();
  g_autofree char *folder = g_path_get_dirname(socket_.c_str());
  EXPECT_TRUE(g_file_test(folder, G_FILE_TEST_IS_DIR)) << folder;
  sim.close_stdin();
  EXPECT_EQ(sim.finish(deadline), 0);
  EXPECT_FALSE(g_file_test(folder, G_FILE_TEST_EXISTS)) << folder;
}

// Anyone but root is refused the names, and told why.
TEST_F(private_system_bus, casing_sim_as_another_user_is_refused_the_names) {
  std::vector<std::string> argv = {sim_path, "--private-bus=system", "--exit-on-eof"};
  if (geteuid() == 0 && !nobody_can_run(sim_path))
    GTEST_SKIP() << "nobody cannot run " << sim_path << " where the build put it";
  if (geteuid() == 0)
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  child &sim = start("casing-sim not as root", argv);
  EXPECT_NE(sim.finish(deadline), 0);
  EXPECT_TRUE(contains(sim.err(), "org.freedesktop.DBus.Error.AccessDenied")) << sim.err();
  EXPECT_TRUE(contains(sim.err(), "casing-sim: the shipped policy lets only root own"))
      << sim.err();
  EXPECT_FALSE(contains(sim.out(), "ready ")) << sim.out();
}

}  // namespace
