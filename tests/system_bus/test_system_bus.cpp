// SPDX-License-Identifier: MIT
// casing-probe and casing-sim on a dbus-daemon configured like the system
// bus: every method call and every name denied by default, holes punched only
// by the shipped policy file. The simulator runs as root, as its unit runs it;
// the probe, and so the plugin, as nobody, as an unprivileged host does.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "contract.h"
#include "contract_lines.h"
#include "private_bus.h"
#include "probe_json.h"
#include "process_test.h"
#include "programs.h"
#include "records.h"
#include "sim_services.h"

namespace {

using namespace std::chrono_literals;
using vtest::child;
using vtest::contains;
using vtest::deadline;
using vtest::record;
using vtest::scenario;
using vtest::sim_path;
namespace contract = velk::contract;

const std::string probe_built = vtest::probe_path;
const std::string plugin_built = vtest::plugin_path;
const std::string policy_path = VELK_SB_POLICY;

std::string read_file(const std::string &path) {
  g_autofree char *text = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, &error)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return text;
}

void write_file(const std::string &path, const std::string &text) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, &error)) << error->message;
}

// The shipped policy without the rule that grants member (exactly one).
// The shipped policy without the one rule that lets anyone send member to
// destination.
std::string policy_without(const std::string &policy, const char *destination, const char *member) {
  g_autofree char *quoted_destination = g_regex_escape_string(destination, -1);
  g_autofree char *quoted = g_regex_escape_string(member, -1);
  g_autofree char *pattern =
      g_strdup_printf("<allow\\s+send_destination=\"%s\"[^>]*send_member=\"%s\"[^>]*/>",
                      quoted_destination, quoted);
  g_autoptr(GRegex) rule = g_regex_new(pattern, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
  g_autoptr(GMatchInfo) match = nullptr;
  int found = 0;
  for (g_regex_match(rule, policy.c_str(), G_REGEX_MATCH_DEFAULT, &match);
       g_match_info_matches(match); g_match_info_next(match, nullptr))
    ++found;
  EXPECT_EQ(found, 1) << "rules granting " << member << " in " << policy_path;
  g_autofree char *out =
      g_regex_replace_literal(rule, policy.c_str(), -1, 0, "", G_REGEX_MATCH_DEFAULT, nullptr);
  return out;
}

using answer = vtest::probe_answer;

std::vector<std::string> lines_of(const std::string &text) {
  g_auto(GStrv) all = g_strsplit(text.c_str(), "\n", -1);
  return {all, all + g_strv_length(all)};
}

// The plugin's log lines as the probe prints them with --log.
std::vector<std::string> plugin_log(const child &probe) {
  std::vector<std::string> lines;
  for (auto &l : lines_of(probe.err()))
    if (contains(l, "log [")) lines.push_back(std::move(l));
  return lines;
}

// The bus the suite runs on: dbus-daemon, or dbus-broker through its
// launcher (VELK_SB_BUS=dbus-broker; ctest registers the suite for both).
enum class bus_kind { dbus_daemon, dbus_broker };

bus_kind bus_under_test() {
  const char *bus = std::getenv("VELK_SB_BUS");
  return bus && std::string(bus) == "dbus-broker" ? bus_kind::dbus_broker : bus_kind::dbus_daemon;
}

using refusal = std::pair<std::string, std::string>;  // (interface, member)

// The method call a bus's log line says it refused, in either bus's words:
//   dbus-daemon: Rejected send message, … interface="I" member="M" …
//   dbus-broker: A security policy denied :1.4 to send method call /p:I.M to :1.2.
std::optional<refusal> refused_call(const std::string &line) {
  if (contains(line, "Rejected send message")) {
    auto quoted = [&](const std::string &key) -> std::optional<std::string> {
      const auto at = line.find(" " + key + "=\"");
      if (at == std::string::npos) return std::nullopt;
      const auto begin = at + key.size() + 3;
      const auto end = line.find('"', begin);
      if (end == std::string::npos) return std::nullopt;
      return line.substr(begin, end - begin);
    };
    const auto interface = quoted("interface"), member = quoted("member");
    if (interface && member) return refusal{*interface, *member};
    return std::nullopt;
  }
  const std::string denied = "A security policy denied ", call = " to send method call ";
  const auto at = line.find(denied);
  if (at == std::string::npos) return std::nullopt;
  const auto what = line.find(call, at);
  if (what == std::string::npos) return std::nullopt;
  const auto begin = what + call.size();
  const std::string target = line.substr(begin, line.find(' ', begin) - begin);  // PATH:I.M
  const auto colon = target.find(':'), dot = target.rfind('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return std::nullopt;
  return refusal{target.substr(colon + 1, dot - colon - 1), target.substr(dot + 1)};
}

struct refusal_line_case {
  std::string label;
  std::string line;
  std::optional<refusal> refused;
};

void PrintTo(const refusal_line_case &c, std::ostream *os) {
  *os << c.label;
}

class refusal_lines : public ::testing::TestWithParam<refusal_line_case> {};

TEST_P(refusal_lines, name_the_refused_call_in_either_buss_words) {
  EXPECT_EQ(refused_call(GetParam().line), GetParam().refused);
}

// The lines as each bus wrote them, measured.
INSTANTIATE_TEST_SUITE_P(
    cases, refusal_lines,
    ::testing::Values(
        refusal_line_case{
            .label = "dbus_daemon",
            .line = std::string("dbus-daemon[71]: [system] Rejected send message, 1 matched rules; "
                                "type=\"method_call\", sender=\":1.2\" (uid=65534 pid=80 "
                                "comm=\"casing-probe\") interface=\"") +
                    contract::io2d.interface_name + "\" member=\"" +
                    contract::get_port_props_method +
                    "\" error name=\"(unset)\" requested_reply=\"0\" destination=\"" +
                    contract::io2d.bus_name + "\" (uid=0 pid=75 comm=\"casing-sim\")",
            .refused = refusal{contract::io2d.interface_name, contract::get_port_props_method}},
        refusal_line_case{
            .label = "dbus_broker",
            .line = std::string("A security policy denied :1.4 to send method call ") +
                    contract::casd.object_path + ":" + contract::properties_interface +
                    ".GetAll to :1.2.",
            .refused = refusal{contract::properties_interface, "GetAll"}},
        refusal_line_case{.label = "dbus_broker_a_signal",
                          .line = "A security policy denied :1.4 to receive signal "
                                  "/x:com.vorn.X.Changed from :1.2.",
                          .refused = std::nullopt},
        refusal_line_case{.label = "another_line", .line = "Ready", .refused = std::nullopt}),
    vtest::case_label());

// Whether line is a service link's report of the kind given (a name that
// appeared, or no name): what the links say, not a failure.
bool is_link_report(const std::string &line, const contract::log_format &kind) {
  for (const auto *service : {&contract::casd, &contract::io2d})
    if (contains(line, vtest::expected_line(kind, service->bus_name).text)) return true;
  return false;
}
bool is_link_report(const std::string &line) {
  return is_link_report(line, contract::name_appeared) || is_link_report(line, contract::no_name);
}

// casing-sim as root (only root may own the names) and the probe as nobody
// (through setpriv) need a suite that runs as root.
constexpr const char why_root[] =
    "to run casing-sim as root (only root may own the names) and casing-probe as nobody through "
    "setpriv";

class system_bus_test : public vtest::process_test {
 protected:
  void SetUp() override {
    process_test::SetUp();
    g_autoptr(GError) error = nullptr;
    g_autofree char *dir = g_dir_make_tmp("velk-system-bus-XXXXXX", &error);
    ASSERT_TRUE(dir) << error->message;
    dir_ = dir;
    // nobody must reach the socket (and maybe the probe) inside.
    ASSERT_EQ(g_chmod(dir, 0755), 0);
    include_dir_ = dir_ + "/system.d";
    ASSERT_EQ(g_mkdir(include_dir_.c_str(), 0755), 0);
    if (bus_under_test() == bus_kind::dbus_broker) {
      if (geteuid() != 0)
        GTEST_SKIP() << "dbus-broker's launcher runs here in a mount namespace of its own, "
                        "which needs root; this suite runs as uid "
                     << geteuid();
      if (!g_file_test("/usr/bin/dbus-broker-launch", G_FILE_TEST_EXISTS) &&
          !g_file_test(VELK_SB_BROKER_BIN "/dbus-broker-launch", G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "no dbus-broker: not installed, nor unpacked in " VELK_SB_BROKER_BIN
                        " (./run test unpacks it there)";
    }
  }

  void TearDown() override {
    process_test::TearDown();
    sim::remove_tree(dir_);
  }

  child &start(const std::string &label, const std::vector<std::string> &argv,
               std::vector<vtest::env_change> env = {}) {
    if (!address_.empty()) env.push_back({"DBUS_SYSTEM_BUS_ADDRESS", address_});
    env.push_back({"G_DEBUG", "fatal-warnings"});
    return start_child(label, argv, env);
  }

  // The policy file as the bus reads it from its include folder.
  void install_policy(const std::string &text) {
    write_file(include_dir_ + "/" + policy_name(), text);
  }
  static std::string policy_name() {
    g_autofree char *base = g_path_get_basename(policy_path.c_str());
    return base;
  }
  std::string installed_policy() const { return include_dir_ + "/" + policy_name(); }

  // Starts the bus under test and waits for its address. The bus prints
  // on stderr what it refuses and what it makes of the policy.
  child &start_bus(bool wait_served = true) {
    const std::string config = dir_ + "/system.conf";
    write_file(config, sim::private_bus::system_bus_config(dir_, include_dir_));
    std::vector<std::string> argv;
    if (bus_under_test() == bus_kind::dbus_broker) {
      argv = {VELK_SB_BROKER_LAUNCH, dir_ + "/system_bus_socket", config, VELK_SB_BROKER_BIN};
    } else {
      g_autofree char *daemon = g_find_program_in_path("dbus-daemon");
      EXPECT_TRUE(daemon) << "no dbus-daemon in PATH";
      argv = {daemon ? daemon : "dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + config,
              "--print-address=1"};
    }
    child &bus = start(bus_name(), argv);
    auto line = bus.expect_out("unix:", deadline);
    EXPECT_TRUE(line) << bus_name() << " gave no address";
    if (line) address_ = line->substr(0, line->find(",guid="));
    if (wait_served && bus_under_test() == bus_kind::dbus_broker) wait_until_served(bus);
    return bus;
  }
  static std::string bus_name() {
    return bus_under_test() == bus_kind::dbus_broker ? "dbus-broker" : "dbus-daemon";
  }

  // The broker's launcher says "Ready" once it serves the socket, or ends.
  // Then one client's Hello: a launcher stopped at once after "Ready", with
  // nothing dispatched yet, was once seen not to end on SIGTERM.
  void wait_until_served(child &bus) {
    const auto ready = bus.expect_err("Ready", deadline);
    if (!ready) {
      ADD_FAILURE() << "dbus-broker did not get ready: " << bus.err();
      return;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) client = sim::connect_to_bus(address_, &error);
    EXPECT_TRUE(client) << "dbus-broker does not serve its socket: "
                        << (error ? error->message : "") << "\n"
                        << bus.err();
  }

  // casing-sim as this process's user, once it says it is ready.
  child &start_sim(std::vector<std::string> args) {
    args.insert(args.begin(), sim_path);
    child &sim = start("casing-sim", args);
    EXPECT_TRUE(sim.expect_out("ready ", deadline)) << "casing-sim did not get ready";
    return sim;
  }

  // The probe and the plugin where nobody can run and read them: the build
  // tree if it lets nobody in, else copies in the (world-readable) test dir.
  void reach_probe_as_nobody() {
    child &check = start("access check",
                         nobody({"/usr/bin/test", "-x", probe_built, "-a", "-r", plugin_built}));
    if (check.finish(deadline) == 0) {
      probe_ = probe_built;
      plugin_ = plugin_built;
      return;
    }
    for (auto [from, to] : {std::pair{&probe_built, &probe_}, std::pair{&plugin_built, &plugin_}}) {
      g_autofree char *base = g_path_get_basename(from->c_str());
      *to = dir_ + "/" + base;
      g_autoptr(GFile) src = g_file_new_for_path(from->c_str());
      g_autoptr(GFile) dst = g_file_new_for_path(to->c_str());
      g_autoptr(GError) error = nullptr;
      ASSERT_TRUE(g_file_copy(src, dst, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &error))
          << error->message;
      ASSERT_EQ(g_chmod(to->c_str(), 0755), 0);
    }
  }

  static std::vector<std::string> nobody(std::vector<std::string> argv) {
    g_autofree char *setpriv = g_find_program_in_path("setpriv");
    EXPECT_TRUE(setpriv) << "no setpriv in PATH (util-linux)";
    const std::vector<std::string> drop = {setpriv ? setpriv : "setpriv", "--reuid=nobody",
                                           "--regid=nogroup", "--clear-groups"};
    argv.insert(argv.begin(), drop.begin(), drop.end());
    return argv;
  }

  // The probe as nobody with --json --log, run to its end.
  child &probe_as_nobody(answer &out, int &status, const char *settle_ms = "10000") {
    if (probe_.empty()) reach_probe_as_nobody();
    child &p =
        start("casing-probe as nobody",
              nobody({probe_, "--plugin", plugin_, "--json", "--log", "--settle", settle_ms}),
              vtest::sanitizer_env_for_another_user(dir_));
    EXPECT_TRUE(p.finish(deadline)) << "casing-probe did not end";
    status = p.wait_exit(0ms).value_or(-1);
    vtest::parse_probe_json(p.out(), out);
    return p;
  }

  std::string dir_, include_dir_, address_;
  std::string probe_, plugin_;
};

// ------------------------------------------------------------------ the paths

struct path_case {
  std::string label;
  const char *scenario;
  // The rule taken out of the policy: (destination, member); null: as shipped.
  const char *denied_destination;
  const char *denied;
  int exit_status;
  int64_t types, items, result;
  std::string status;
  std::vector<record> records;
  bool call_denied_logged;  // else no line but the links' reports
  // What the bus refuses the plugin, each at least once: (interface, member).
  std::vector<std::pair<std::string, std::string>> refused;
};

void PrintTo(const path_case &c, std::ostream *os) {
  *os << c.label;
}

const refusal casd_get_all = {contract::properties_interface, "GetAll"};

class system_bus_paths : public system_bus_test, public ::testing::WithParamInterface<path_case> {};

TEST_P(system_bus_paths, an_unprivileged_host_gets_what_the_policy_lets_through) {
  VTEST_SKIP_UNLESS_ROOT(why_root);
  const path_case &c = GetParam();
  const std::string shipped = read_file(policy_path);
  install_policy(c.denied ? policy_without(shipped, c.denied_destination, c.denied) : shipped);
  child &bus = start_bus();
  start_sim({"--scenario", scenario(c.scenario)});

  answer a;
  int status = -1;
  child &p = probe_as_nobody(a, status);
  EXPECT_EQ(status, c.exit_status);
  EXPECT_TRUE(a.settled);
  EXPECT_EQ(a.types, c.types);
  EXPECT_EQ(a.items, c.items);
  EXPECT_EQ(a.result, c.result);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.records, c.records);

  const std::string call_failed = vtest::line_prefix(contract::call_failed);
  for (const auto &line : plugin_log(p)) {
    if (is_link_report(line)) continue;
    EXPECT_TRUE(c.call_denied_logged && contains(line, call_failed) &&
                contains(line, "org.freedesktop.DBus.Error.AccessDenied"))
        << "unexpected log line: " << line;
  }
  if (c.call_denied_logged) {
    EXPECT_TRUE(contains(p.err(), call_failed)) << "no \"" << call_failed << "\" line";
  }

  // The bus's own account, read to its end: what it refused the plugin,
  // all of it.
  bus.signal(SIGTERM);
  ASSERT_TRUE(bus.finish(deadline)) << bus_name() << " did not end";
  std::vector<bool> seen(c.refused.size());
  for (const auto &line : lines_of(bus.err())) {
    const auto refused = refused_call(line);
    if (!refused) continue;
    bool known = false;
    for (std::size_t i = 0; i < c.refused.size(); ++i)
      if (*refused == c.refused[i]) known = seen[i] = true;
    EXPECT_TRUE(known) << "refused more: " << line;
  }
  for (std::size_t i = 0; i < c.refused.size(); ++i)
    EXPECT_TRUE(seen[i]) << "not refused: " << c.refused[i].first << "." << c.refused[i].second
                         << "\n"
                         << bus.err();
}

INSTANTIATE_TEST_SUITE_P(
    cases, system_bus_paths,
    ::testing::Values(
        path_case{.label = "detectors",
                  .scenario = "detectors.ini",
                  .denied_destination = nullptr,
                  .denied = nullptr,
                  .exit_status = 0,
                  .types = 0x20,
                  .items = 2,
                  .result = 2,
                  .status = "records",
                  .records = {{1, "front-cover", true}, {2, "rear-cover", false}},
                  .call_denied_logged = false,
                  .refused = {}},
        path_case{.label = "fallback_ports",
                  .scenario = "fallback.ini",
                  .denied_destination = nullptr,
                  .denied = nullptr,
                  .exit_status = 0,
                  .types = 0x20,
                  .items = 2,
                  .result = 2,
                  .status = "records",
                  .records = {{1, "DI1", true}, {2, "DI3", false}},
                  .call_denied_logged = false,
                  .refused = {}},
        // Get alone is still granted here: the proxy's cache rests on GetAll.
        path_case{.label = "without_get_all_the_detectors_are_no_data",
                  .scenario = "detectors.ini",
                  .denied_destination = contract::casd.bus_name,
                  .denied = "GetAll",
                  .exit_status = 1,
                  .types = 0,
                  .items = CASING_NO_DATA,
                  .result = CASING_NO_DATA,
                  .status = "no-data",
                  .records = {},
                  .call_denied_logged = false,
                  .refused = {casd_get_all}},
        path_case{.label = "without_get_port_props_the_fallback_is_none",
                  .scenario = "fallback.ini",
                  .denied_destination = contract::io2d.bus_name,
                  .denied = contract::get_port_props_method,
                  .exit_status = 0,
                  .types = 0,
                  .items = CASING_NONE,
                  .result = CASING_NONE,
                  .status = "none",
                  .records = {},
                  .call_denied_logged = false,
                  .refused = {{contract::io2d.interface_name, contract::get_port_props_method}}},
        path_case{
            .label = "without_get_detector_states_the_call_fails_loudly",
            .scenario = "detectors.ini",
            .denied_destination = contract::casd.bus_name,
            .denied = contract::get_detector_states_method,
            .exit_status = 1,
            .types = 0x20,
            .items = 2,
            .result = CASING_NO_DATA,
            .status = "no-data",
            .records = {},
            .call_denied_logged = true,
            .refused = {{contract::casd.interface_name, contract::get_detector_states_method}}}),
    vtest::case_label());

// ------------------------------------------------------------------ no policy

TEST_F(system_bus_test, without_the_policy_the_sim_says_the_bus_denied_the_name) {
  start_bus();
  child &sim = start("casing-sim", {sim_path, "--scenario", scenario("detectors.ini")});
  const auto status = sim.finish(deadline);
  ASSERT_TRUE(status) << "casing-sim did not end";
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(contains(sim.err(), "org.freedesktop.DBus.Error.AccessDenied")) << sim.err();
  EXPECT_FALSE(contains(sim.out(), "ready ")) << sim.out();
}

TEST_F(system_bus_test, without_the_policy_the_probe_finds_no_service) {
  VTEST_SKIP_UNLESS_ROOT(why_root);
  start_bus();
  child &sim = start("casing-sim", {sim_path, "--scenario", scenario("detectors.ini")});
  ASSERT_TRUE(sim.finish(deadline)) << "casing-sim did not end";
  answer a;
  int status = -1;
  // No link can come up; both names answered absent, which is settled.
  child &p = probe_as_nobody(a, status, "300");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(a.settled);
  EXPECT_EQ(a.types, 0x80000000);
  EXPECT_EQ(a.result, CASING_NO_DATA);
  EXPECT_EQ(a.status, "not-ready");
  EXPECT_TRUE(a.records.empty());
  for (const auto &line : plugin_log(p))
    EXPECT_FALSE(is_link_report(line, contract::name_appeared)) << line;
}

// ------------------------------------------------------------------ the policy file

// What a bus makes of a policy file in its include folder: the two differ.
enum class takes {
  silently,         // serves, says nothing
  drops_the_file,   // names the file, serves without it (dbus-daemon)
  warns_and_keeps,  // names the file, keeps each rule without what it did not know
                    // (dbus-broker: the rule widens)
  will_not_start,   // names the file and exits (dbus-broker)
};

struct policy_file_case {
  std::string label;
  std::string from, to;  // a text replaced in the shipped file; empty: as shipped
  takes dbus_daemon, dbus_broker;
};

void PrintTo(const policy_file_case &c, std::ostream *os) {
  *os << c.label;
}

class policy_file_cases : public system_bus_test,
                          public ::testing::WithParamInterface<policy_file_case> {};

TEST_P(policy_file_cases, the_bus_takes_or_refuses_it) {
  const policy_file_case &c = GetParam();
  std::string text = read_file(policy_path);
  if (!c.from.empty()) {
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
  }
  install_policy(text);
  const takes want = bus_under_test() == bus_kind::dbus_broker ? c.dbus_broker : c.dbus_daemon;
  child &bus = start_bus(false);
  ASSERT_FALSE(address_.empty());
  std::optional<int> status;
  if (want == takes::will_not_start) {
    status = bus.finish(deadline);
    ASSERT_TRUE(status) << bus_name() << " went on";
    EXPECT_NE(*status, 0);
  } else {
    if (bus_under_test() == bus_kind::dbus_broker) wait_until_served(bus);
    // Its whole log, read to the end.
    bus.signal(SIGTERM);
    ASSERT_TRUE(bus.finish(deadline)) << bus_name() << " did not end";
  }
  const std::string log = bus.err();
  const bool named = contains(log, installed_policy());
  EXPECT_EQ(named, want != takes::silently) << log;
  if (want == takes::drops_the_file) {
    EXPECT_TRUE(contains(log, "Encountered error")) << log;
  }
  if (want == takes::warns_and_keeps) {
    EXPECT_TRUE(contains(log, "Unknown attribute")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(cases, policy_file_cases,
                         ::testing::Values(policy_file_case{.label = "as_shipped",
                                                            .from = {},
                                                            .to = {},
                                                            .dbus_daemon = takes::silently,
                                                            .dbus_broker = takes::silently},
                                           policy_file_case{.label = "misspelt_attribute",
                                                            .from = "send_member=",
                                                            .to = "send_membr=",
                                                            .dbus_daemon = takes::drops_the_file,
                                                            .dbus_broker = takes::warns_and_keeps},
                                           policy_file_case{.label = "unclosed",
                                                            .from = "</busconfig>",
                                                            .to = {},
                                                            .dbus_daemon = takes::drops_the_file,
                                                            .dbus_broker = takes::will_not_start}),
                         vtest::case_label());

// ------------------------------------------------------------------ the unit

const std::string unit_path = VELK_SB_UNIT;

// The value of the unit's first key (lines are "Key=value").
std::optional<std::string> unit_value(const std::string &unit, const std::string &key) {
  g_auto(GStrv) lines = g_strsplit(unit.c_str(), "\n", -1);
  for (char **l = lines; *l; ++l)
    if (g_str_has_prefix(*l, (key + "=").c_str())) return std::string(*l + key.size() + 1);
  return std::nullopt;
}

// The unit's command with what exists only on a device put to what this
// test has: the built casing-sim, this bus, the scenario in the source tree.
std::vector<std::string> unit_command_here(const std::string &unit, const std::string &address) {
  std::vector<std::string> out;
  const auto exec = unit_value(unit, "ExecStart");
  EXPECT_TRUE(exec) << "no ExecStart in " << unit_path;
  if (!exec) return out;
  g_auto(GStrv) argv = nullptr;
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec->c_str(), nullptr, &argv, &error)) << error->message;
  if (!argv) return out;
  EXPECT_STREQ(argv[0], VELK_SB_INSTALLED_SIM);
  out.push_back(sim_path);
  const std::string scenario_option = std::string("--scenario=") + VELK_SB_INSTALLED_SCENARIO;
  for (char **a = argv + 1; *a; ++a) {
    if (g_str_has_prefix(*a, "--address="))
      out.push_back("--address=" + address);
    else if (*a == scenario_option)
      out.push_back(std::string("--scenario=") + VELK_SB_UNIT_SCENARIO);
    else
      ADD_FAILURE() << "the unit's command has an argument this test does not know: " << *a;
  }
  return out;
}

TEST_F(system_bus_test, the_units_command_serves_its_scenario_to_an_unprivileged_host) {
  VTEST_SKIP_UNLESS_ROOT(why_root);
  const std::string unit = read_file(unit_path);
  EXPECT_EQ(unit_value(unit, "BusName"), contract::casd.bus_name);
  EXPECT_EQ(unit_value(unit, "Type"), "dbus");
  install_policy(read_file(policy_path));
  start_bus();
  const auto argv = unit_command_here(unit, address_);
  ASSERT_FALSE(argv.empty());
  child &sim = start("casing-sim (the unit's command)", argv);
  ASSERT_TRUE(sim.expect_out("ready casd=present io2d=present", deadline));
  answer a;
  int status = -1;
  probe_as_nobody(a, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(a.records, (std::vector<record>{{1, "front-cover", true}, {2, "rear-cover", true}}));
}

// systemd-analyze verify exits 0 on some warnings (an unknown key), so any
// output at all counts as a finding.
struct unit_case {
  std::string label;
  std::string extra;  // appended to the [Service] section; empty: as shipped
  bool clean;
};

void PrintTo(const unit_case &c, std::ostream *os) {
  *os << c.label;
}

class unit_cases : public system_bus_test, public ::testing::WithParamInterface<unit_case> {
 protected:
  // Runs systemd-analyze verify on path; its exit status and all it printed.
  // Not the Documentation= page: man finds it once installed, not here.
  std::pair<int, std::string> verify(const std::string &analyze, const std::string &path) {
    child &v = start("systemd-analyze", {analyze, "verify", "--man=no", path},
                     {{"SYSTEMD_LOG_COLOR", "0"}});
    const int status = v.finish(deadline).value_or(-1);
    std::string said = v.out();
    if (!v.err().empty()) said += (said.empty() ? "" : "\n") + v.err();
    return {status, said};
  }
};

TEST_P(unit_cases, systemd_analyze_verify_says_nothing) {
  const unit_case &c = GetParam();
  // The tool comes from the systemd package; the run script installs it.
  const std::string run = read_file(VELK_SB_RUN_SCRIPT);
  const auto list = run.find("packages=(");
  ASSERT_NE(list, std::string::npos) << "no package list in " << VELK_SB_RUN_SCRIPT;
  const std::string packages = run.substr(list, run.find(')', list) - list);
  ASSERT_TRUE(contains(packages + " ", " systemd ") || contains(packages, " systemd\n"))
      << "systemd is not in the run script's package list";
  g_autofree char *analyze = g_find_program_in_path("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (./run installs systemd)";

  // Can it run here at all? A unit with nothing to say must pass silently.
  const std::string plain = dir_ + "/plain.service";
  write_file(plain, "[Service]\nExecStart=/bin/true\n");
  if (auto [status, said] = verify(analyze, plain); status != 0 || !said.empty())
    GTEST_SKIP() << "systemd-analyze cannot verify units in this environment; on a plain unit "
                    "it exited "
                 << status << " saying: " << said;

  // The shipped unit with its program at the built one: the installed path
  // does not exist here, and verify checks that it does.
  std::string unit = read_file(unit_path);
  const std::string installed = VELK_SB_INSTALLED_SIM;
  const auto at = unit.find("ExecStart=" + installed + " ");
  ASSERT_NE(at, std::string::npos) << "ExecStart does not start with " << installed;
  unit.replace(at + std::strlen("ExecStart="), installed.size(), sim_path);
  if (!c.extra.empty()) {
    const auto service = unit.find("[Service]\n");
    ASSERT_NE(service, std::string::npos);
    unit.insert(service + std::strlen("[Service]\n"), c.extra + "\n");
  }
  const std::string path = dir_ + "/casing-sim.service";
  write_file(path, unit);
  const auto [status, said] = verify(analyze, path);
  if (c.clean) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "");
  } else {
    EXPECT_NE(said, "") << "systemd-analyze found nothing wrong (status " << status << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, unit_cases,
    ::testing::Values(unit_case{.label = "as_shipped", .extra = {}, .clean = true},
                      unit_case{.label = "unknown_key", .extra = "Colour=blue", .clean = false},
                      unit_case{
                          .label = "bad_value", .extra = "Restart=sometimes", .clean = false}),
    vtest::case_label());

}  // namespace
