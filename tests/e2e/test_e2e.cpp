// SPDX-License-Identifier: MIT
// casing-probe against casing-sim on a private bus, run as a user runs them:
// separate processes, the sim steered through its stdin, the probe's output
// read back (as text, as JSON) together with its exit status.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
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
using vtest::deadline;
using vtest::plugin_path;
using vtest::probe_path;
using vtest::record;
using vtest::scenario;
using vtest::sim_path;
namespace contract = velk::contract;

// The probe's bound on waiting for a link when none can come up; where both
// names are answered absent, the probe settles before it ends.
constexpr const char short_settle[] = "300";

// The plugin's line as the probe prints it with --log.
std::string probe_log_line(const vtest::log_line &line) {
  return "log [" + vtest::priority_name(line.priority) + "] " + line.text;
}

using probe_json = vtest::probe_answer;

// The fixture behind the tests below: a private bus in bus_, with the sim and the probe as
// children on it. A test may stop and start bus_ itself, and the children must then cope, so the
// bus is part of what is tested and not just its ground.
class e2e_test : public vtest::sim_and_probe_test {
 protected:
  // googletest makes a new fixture object and runs SetUp for each test, so bus names owned by one
  // test's sim cannot show up in the next.
  void SetUp() override {
    sim_and_probe_test::SetUp();
    bus_ = std::make_unique<sim::private_bus>();
  }

  // Sends a command and waits for its "ok".
  void sim_do(child &sim, const std::string &command) {
    // The sim echoes just the command's first word: "detector front-cover true" is answered by "ok
    // detector". For a command without arguments find gives npos, and substr then keeps the whole
    // text. Waiting for the answer matters: a probe started right after send could still see the
    // old state.
    sim.send(command);
    // A fatal failure returns from this helper alone, not from the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a sim in the wrong state.
    ASSERT_TRUE(sim.expect_out("ok " + command.substr(0, command.find(' ')), deadline))
        << "casing-sim did not carry out: " << command;
  }

  // Runs the probe with --json and reads its document.
  void probe_json_of(std::vector<std::string> args, probe_json &out, int &status) {
    // args came by value, so putting --json in front leaves the caller's list as it was.
    args.insert(args.begin(), "--json");
    child &p = run_probe(args);
    // The 0ms asks for a status that must be there already. Without one, -1 goes to the caller,
    // and no case here expects that, so a probe that did not exit cannot pass as one that did.
    status = p.wait_exit(0ms).value_or(-1);
    ASSERT_NO_FATAL_FAILURE(read_probe_json(p, out));
  }

  // The document a finished probe printed, from the plugin under test;
  // parser keeps it for a look at members that probe_json does not hold.
  void read_probe_json(child &p, probe_json &out, JsonParser *parser = nullptr) {
    // The document is parsed first and the path compared after it: on a parse failure this
    // returns, and out may be filled in part.
    ASSERT_NO_FATAL_FAILURE(vtest::parse_probe_json(p.out(), out, parser));
    // This holds for the runs without --plugin too, such as those of probe_records, and there it
    // shows that the probe found the plugin under test by itself.
    EXPECT_EQ(out.plugin, plugin_path);
  }

  // For tests that care just for the records: the exit status is dropped. If the run or the
  // parsing fails, the failure is recorded by the helpers and the return value is what j held by
  // then, so a comparison after it may fail as well.
  std::vector<record> probe_records() {
    probe_json j;
    int status = -1;
    probe_json_of({"--settle", "10000"}, j, status);
    return j.records;
  }

  // What everyone said, and what the simulated services saw.
  void report() override {
    for (auto &c : children_) {
      // A sim that has exited cannot answer "journal", so it is left out. The test is whether
      // wait_exit holds a value, not whether that value is zero: an exit with 0 counts as ended
      // too. The label must be the exact "casing-sim" given at the start.
      if (c->label() == "casing-sim" && !c->wait_exit(0ms)) {
        c->send("journal");
        // The answer itself is not used; waiting for it gets the journal into the transcript
        // printed below. The bound keeps a hung sim from holding up the report for longer than
        // that.
        c->expect_out("ok journal", 5s);
      }
      std::fprintf(stderr, "%s", c->transcript().c_str());
    }
  }
};

// ------------------------------------------------------------------ the table

TEST_F(e2e_test, probe_table_shows_the_detectors_from_the_default_plugin) {
  start_sim({"--scenario", scenario("detectors.ini")});
  // No --plugin: the probe finds the plugin built beside it.
  child &p = run_probe({"--settle", "10000"});
  // wait_exit gives an optional: a probe still running has no value, and that is unequal to 0, so
  // this fails for it too.
  EXPECT_EQ(p.wait_exit(0ms), 0);
  // The whole output, line by line, so an added or reordered line fails here. "items" is the count
  // the plugin gives and "result" what the read returned; they agree here but need not, as the
  // JSON cases show.
  const std::vector<std::string> expected = {
      std::string("plugin   ") + plugin_path,
      "settled  yes",
      "casd     up",
      "io2d     absent",
      "types    0x00000020 (casing)",
      "items    2",
      "result   2 (2 records)",
      "",
      "  index  name         state",
      "      1  front-cover  true",
      "      2  rear-cover   false",
  };
  EXPECT_EQ(p.out_lines(), expected);
}

TEST_F(e2e_test, probe_table_shows_the_fallback_ports) {
  start_sim({"--scenario", scenario("fallback.ini")});
  child &p = run_probe({"--plugin", plugin_path, "--settle", "10000"});
  EXPECT_EQ(p.wait_exit(0ms), 0);
  // The last four lines: the blank one, the heading and two records. The min keeps the start
  // inside the list when the probe printed fewer than four, and the comparison then fails instead
  // of reading before the first line.
  const std::vector<std::string> tail(
      p.out_lines().end() - std::min<std::size_t>(4, p.out_lines().size()), p.out_lines().end());
  // The name column is as wide as its widest entry, plus two spaces. Here that is the heading
  // "name" with 4 columns, so "DI1" gets three spaces after it; with "front-cover" in the table
  // the column is 11 wide.
  const std::vector<std::string> expected = {
      "",
      "  index  name  state",
      "      1  DI1   true",
      "      2  DI3   false",
  };
  EXPECT_EQ(tail, expected);
}

// ------------------------------------------------------------------ JSON

struct json_case {
  // Goes into the test's name through case_label(). googletest takes letters, digits and
  // underscores there, and two cases of one table must not share a name.
  std::string label;
  std::vector<std::string> sim_args;
  std::vector<std::string> probe_args;
  // The probe's exit status: 0 for records and also for a plain "none", 1 when there is no data or
  // no service link.
  int status;
  bool settled;
  // "up" or "absent" in these cases. A probe that has no bus to ask reports "unknown" for both,
  // which services_without_a_bus_ask_nothing_and_say_so checks.
  std::string casd, io2d;
  // 64 bits wide, so that the mask 0x80000000 stays positive while counts such as -3 and codes
  // such as CASING_NO_DATA keep their sign.
  int64_t types, items, result;
  // Tells apart what result alone does not: with CASING_NO_DATA in both, it is "no-data" when a
  // service is up and "not-ready" when none is.
  std::string status_name;
  std::vector<record> records;
};

class probe_json_cases : public e2e_test, public ::testing::WithParamInterface<json_case> {};

// One case from sim options to JSON: the sim starts first so that its names are there when the
// probe looks for them, then the probe runs once and its document is compared member by member.
TEST_P(probe_json_cases, reports_what_the_plugin_answers) {
  const json_case &c = GetParam();
  start_sim(c.sim_args);
  auto args = c.probe_args;
  // Names the plugin outright, unlike the runs that leave the probe to find it.
  args.insert(args.end(), {"--plugin", plugin_path});
  probe_json j;
  int status = -1;
  // Without this stop a failed parse would bring a row of misleading mismatches from the empty
  // members below.
  ASSERT_NO_FATAL_FAILURE(probe_json_of(args, j, status));
  EXPECT_EQ(status, c.status);
  // The bus is up in these cases, so the state and the empty message are fixed here and not part
  // of the table. The other values, "lost" and "unreachable", have tests of their own further
  // down.
  EXPECT_EQ(j.bus, "connected");
  EXPECT_EQ(j.bus_message, "");
  EXPECT_EQ(j.settled, c.settled);
  EXPECT_EQ(j.casd, c.casd);
  EXPECT_EQ(j.io2d, c.io2d);
  EXPECT_EQ(j.types, c.types);
  EXPECT_EQ(j.items, c.items);
  EXPECT_EQ(j.result, c.result);
  EXPECT_EQ(j.status, c.status_name);
  EXPECT_EQ(j.records, c.records);
}

// A bound far above short_settle, for runs where a service is to come up: a slow start then does
// not turn into "settled: false".
const std::vector<std::string> settle_long = {"--settle", "10000"};

// A record's state is the opposite of the sim's value: "lid:true" gives false, "P1:false" with a
// casing label gives true. A port counts by its label: P2 has just "alarm" and is left out, P3 has
// "casing-rear" and becomes record 2. Ports stand in when casd gives no states, and the count is a
// separate answer: with casd failing, items stays 2 while result is 1. A count of -3 is passed on
// as items with types 0, yet both ports are read. The string 'three' is not passed on: items is 2.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_json_cases,
    ::testing::Values(
        json_case{.label = "detectors",
                  .sim_args = {"--scenario", scenario("detectors.ini")},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "up",
                  .io2d = "absent",
                  .types = 0x20,
                  .items = 2,
                  .result = 2,
                  .status_name = "records",
                  .records = {{1, "front-cover", true}, {2, "rear-cover", false}}},
        json_case{.label = "fallback_ports",
                  .sim_args = {"--scenario", scenario("fallback.ini")},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "up",
                  .io2d = "up",
                  .types = 0x20,
                  .items = 2,
                  .result = 2,
                  .status_name = "records",
                  .records = {{1, "DI1", true}, {2, "DI3", false}}},
        json_case{.label = "casd_failing_falls_back_to_ports",
                  .sim_args = {"--scenario", scenario("casd-failing.ini")},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "up",
                  .io2d = "up",
                  .types = 0x20,
                  .items = 2,
                  .result = 1,
                  .status_name = "records",
                  .records = {{1, "DI7", true}}},
        json_case{.label = "casd_failing_without_io2d_is_no_data",
                  .sim_args = {"--scenario", scenario("casd-failing.ini"), "--no-io2d"},
                  .probe_args = settle_long,
                  .status = 1,
                  .settled = true,
                  .casd = "up",
                  .io2d = "absent",
                  .types = 0x20,
                  .items = 2,
                  .result = CASING_NO_DATA,
                  .status_name = "no-data",
                  .records = {}},
        json_case{.label = "no_detectors_no_ports_is_a_clean_none",
                  .sim_args = {"--num-detectors", "0", "--no-io2d"},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "up",
                  .io2d = "absent",
                  .types = 0,
                  .items = CASING_NONE,
                  .result = CASING_NONE,
                  .status_name = "none",
                  .records = {}},
        json_case{.label = "negative_count_still_gives_the_ports",
                  .sim_args = {"--scenario", scenario("fallback.ini"), "--num-detectors", "-3"},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "up",
                  .io2d = "up",
                  .types = 0,
                  .items = -3,
                  .result = 2,
                  .status_name = "records",
                  .records = {{1, "DI1", true}, {2, "DI3", false}}},
        json_case{
            .label = "count_of_another_type_is_no_count",
            .sim_args = {"--scenario", scenario("fallback.ini"), "--num-detectors", "'three'"},
            .probe_args = settle_long,
            .status = 0,
            .settled = true,
            .casd = "up",
            .io2d = "up",
            .types = 0x20,
            .items = 2,
            .result = 2,
            .status_name = "records",
            .records = {{1, "DI1", true}, {2, "DI3", false}}},
        json_case{.label = "detectors_from_options",
                  .sim_args = {"--detector", "lid:true", "--detector", "door:false", "--no-io2d"},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "up",
                  .io2d = "absent",
                  .types = 0x20,
                  .items = 2,
                  .result = 2,
                  .status_name = "records",
                  .records = {{1, "lid", false}, {2, "door", true}}},
        json_case{.label = "ports_from_options",
                  .sim_args = {"--no-casd", "--port", "P1:false,casing:true", "--port",
                               "P2:true,alarm:true", "--port", "P3:true,x:false,casing-rear:true"},
                  .probe_args = settle_long,
                  .status = 0,
                  .settled = true,
                  .casd = "absent",
                  .io2d = "up",
                  .types = 0x20,
                  .items = 2,
                  .result = 2,
                  .status_name = "records",
                  .records = {{1, "P1", true}, {2, "P3", false}}},
        json_case{.label = "no_service_is_not_ready",
                  .sim_args = {"--no-casd", "--no-io2d"},
                  .probe_args = {"--settle", short_settle},
                  .status = 1,
                  .settled = true,
                  .casd = "absent",
                  .io2d = "absent",
                  .types = 0x80000000,
                  .items = CASING_NO_DATA,
                  .result = CASING_NO_DATA,
                  .status_name = "not-ready",
                  .records = {}}),
    vtest::case_label());

// ------------------------------------------------------------------ watch

TEST_F(e2e_test, watch_follows_a_state_change_and_a_vanish) {
  child &sim = start_sim({"--scenario", scenario("detectors.ini")});
  child &w = start("casing-probe",
                   {probe_path, "--watch", "--interval", "20", "--log", "--settle", "10000"});
  // These waits take the output in order, so the three lines must come in this order: the link,
  // the watch's heading, the records of the first round.
  ASSERT_TRUE(w.expect_out("service casd up", deadline));
  ASSERT_TRUE(w.expect_out("watching every 20 ms: types 0x00000020 (casing), items 2", deadline));
  ASSERT_TRUE(w.expect_out("record 2 rear-cover: present, state false", deadline));

  // Setting the detector to true turns the record to false, since the state is the opposite of the
  // detector's value.
  ASSERT_NO_FATAL_FAILURE(sim_do(sim, "detector front-cover true"));
  EXPECT_TRUE(w.expect_out("record 1 front-cover: state true -> false", deadline));

  // The plugin's log line, the probe's own watch and its next round report
  // the vanish, in no fixed order.
  ASSERT_NO_FATAL_FAILURE(sim_do(sim, "vanish casd"));
  // The result falls to -1 and not to a port count because detectors.ini has no io2d to fall back
  // to. With both links gone the types change to 0x80000000 as well. expect_out_all takes the five
  // texts in whatever order they arrive; a chain of expect_out calls would fail on some runs.
  EXPECT_TRUE(w.expect_out_all(
      {probe_log_line(vtest::lost_line(contract::casd.bus_name)), "service casd gone",
       "types 0x00000020 (casing) -> 0x80000000 (not ready: no service link up)",
       "result 2 -> -1 (no data)", "record 1 front-cover: gone"},
      deadline))
      << w.transcript();

  // A watch has no end of its own, so a signal is the normal way out: the probe catches it, says
  // so and exits with 0.
  w.signal(SIGTERM);
  EXPECT_TRUE(w.expect_out("stopped by SIGTERM", deadline));
  EXPECT_EQ(w.wait_exit(deadline), 0);
}

TEST_F(e2e_test, watch_ends_cleanly_on_sigint) {
  start_sim({"--no-casd", "--no-io2d"});
  child &w = start("casing-probe", {probe_path, "--watch", "--settle", short_settle});
  // No --interval is given, so this also fixes the default of 500 ms. A watch goes on with no
  // service up, where a single run would end with status 1.
  ASSERT_TRUE(w.expect_out("watching every 500 ms: types 0x80000000", deadline));
  w.signal(SIGINT);
  EXPECT_TRUE(w.expect_out("stopped by SIGINT", deadline));
  EXPECT_EQ(w.wait_exit(deadline), 0);
}

// ------------------------------------------------------------------ exit codes

struct exit_case {
  // Part of the test's name, with the same limits as in json_case.
  std::string label;
  std::vector<std::string> args;
  int status;
  // Every text must occur somewhere in stderr, in no set order. An empty list checks nothing, so
  // it does not mean that stderr must be empty.
  std::vector<std::string> stderr_has;
  std::vector<std::string> stdout_is = {};  // when not empty: all of stdout
};

class probe_exit_cases : public e2e_test, public ::testing::WithParamInterface<exit_case> {};

// No simulator: the bus is there, the services are not.
TEST_P(probe_exit_cases, exit_status_and_message) {
  const exit_case &c = GetParam();
  // The probe gets exactly the arguments of the case, with no --plugin or --settle added: some
  // cases are about those very options.
  child &p = run_probe(c.args);
  EXPECT_EQ(p.wait_exit(0ms), c.status);
  for (const auto &text : c.stderr_has)
    EXPECT_NE(p.err().find(text), std::string::npos) << "stderr lacks: " << text;
  // An empty list skips the check, so a case cannot use it to demand an empty stdout.
  if (!c.stdout_is.empty()) {
    EXPECT_EQ(p.out_lines(), c.stdout_is);
  }
}

// Status 2 stands for a bad command line or a plugin that cannot be used, 1 for a run that got no
// data, 0 for --version. A usable table has its first six slots set and slot 6 null; the two slot
// cases break one half of that each. "cannot open shared object file" and "undefined symbol" are
// the dynamic loader's own words, passed on by the probe, so they depend on the C library in use.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_exit_cases,
    ::testing::Values(
        exit_case{.label = "missing_plugin",
                  .args = {"--plugin", "/nonexistent/libvelk-casing.so"},
                  .status = 2,
                  .stderr_has = {"cannot load plugin /nonexistent/libvelk-casing.so",
                                 "cannot open shared object file"}},
        exit_case{.label = "not_a_plugin",
                  .args = {"--plugin", VELK_E2E_NOT_A_PLUGIN},
                  .status = 2,
                  .stderr_has = {std::string(VELK_E2E_NOT_A_PLUGIN) + " is not a casing plugin",
                                 "undefined symbol: plugin_api"}},
        exit_case{
            .label = "slot_six_set",
            .args = {"--plugin", VELK_E2E_SLOT6_SET},
            .status = 2,
            .stderr_has = {std::string(VELK_E2E_SLOT6_SET) + ": plugin_api slot 6 is not null"}},
        exit_case{.label = "slot_three_null",
                  .args = {"--plugin", VELK_E2E_SLOT3_NULL},
                  .status = 2,
                  .stderr_has = {std::string(VELK_E2E_SLOT3_NULL) + ": plugin_api slot 3 is null"}},
        exit_case{.label = "missing_service",
                  .args = {"--settle", short_settle},
                  .status = 1,
                  .stderr_has = {}},
        exit_case{.label = "unknown_option",
                  .args = {"--bogus"},
                  .status = 2,
                  .stderr_has = {"Unknown option --bogus"}},
        exit_case{.label = "interval_without_watch",
                  .args = {"--interval", "10"},
                  .status = 2,
                  .stderr_has = {"--interval needs --watch"}},
        exit_case{.label = "negative_settle",
                  .args = {"--settle", "-1"},
                  .status = 2,
                  .stderr_has = {"--settle must be 0 or more"}},
        exit_case{.label = "json_with_watch",
                  .args = {"--json", "--watch"},
                  .status = 2,
                  .stderr_has = {"do not go together"}},
        exit_case{.label = "stray_argument",
                  .args = {"extra-arg"},
                  .status = 2,
                  .stderr_has = {"unexpected argument 'extra-arg'"}},
        exit_case{.label = "empty_plugin_path",
                  .args = {"--plugin", ""},
                  .status = 2,
                  .stderr_has = {"--plugin: the path is empty"}},
        // dlopen looks a bare name up in the library path, never in the
        // current directory: the message says so and how to name a file here.
        exit_case{.label = "bare_plugin_name",
                  .args = {"--plugin", "libvelk-casing.so"},
                  .status = 2,
                  .stderr_has = {"cannot load plugin libvelk-casing.so", "library search path",
                                 "give ./libvelk-casing.so"}},
        exit_case{.label = "version",
                  .args = {"--version"},
                  .status = 0,
                  .stderr_has = {},
                  .stdout_is = {"casing-probe " VELK_E2E_VERSION}},
        exit_case{.label = "services_with_watch",
                  .args = {"--services", "--watch"},
                  .status = 2,
                  .stderr_has = {"do not go together"}},
        exit_case{.label = "not_a_number",
                  .args = {"--timeout", "soon"},
                  .status = 2,
                  .stderr_has = {"--timeout"}}),
    vtest::case_label());

// The missing_service case above checks the exit status; this one checks what the plain table
// tells the user.
TEST_F(e2e_test, missing_service_says_not_ready) {
  child &p = run_probe({"--settle", short_settle});
  EXPECT_EQ(p.wait_exit(0ms), 1);
  // Settled although nothing is up: both names were answered as absent, so there was nothing left
  // to wait for.
  EXPECT_NE(p.out().find("settled  yes"), std::string::npos);
  EXPECT_NE(p.out().find("types    0x80000000 (not ready: no service link up)"), std::string::npos);
  EXPECT_NE(p.out().find("result   -1 (no data)"), std::string::npos);
  // Nothing up: asking the services directly would tell nothing more.
  EXPECT_EQ(p.out().find("casing-probe --services"), std::string::npos);
}

// A service up and still no data: the plain table says what to run next.
struct next_step_case {
  std::string label;
  std::vector<std::string> sim_args;
  // What the case adds to the probe's command line; the test itself appends --settle.
  std::vector<std::string> probe_args;
  // Whether the table must have its "next" line. False demands that the line is missing; it does
  // not skip the check.
  bool says_next;
};

class probe_next_step : public e2e_test, public ::testing::WithParamInterface<next_step_case> {};

TEST_P(probe_next_step, names_services_when_a_service_is_up_without_data) {
  const next_step_case &c = GetParam();
  auto sim_args = c.sim_args;
  // The scenario goes in front and the case's own options follow, changing one thing about a setup
  // that would otherwise give two records.
  sim_args.insert(sim_args.begin(), {"--scenario", scenario("detectors.ini")});
  start_sim(sim_args);
  auto args = c.probe_args;
  args.insert(args.end(), {"--settle", "10000"});
  child &p = run_probe(args);
  EXPECT_EQ(p.wait_exit(0ms), 1);
  EXPECT_NE(p.out().find("result   -1 (no data)"), std::string::npos) << p.out();
  // The newline in front ties the match to the start of a line, so the same command named inside
  // another line does not count.
  const bool says = p.out().find("\nnext     casing-probe --services: ") != std::string::npos;
  EXPECT_EQ(says, c.says_next) << p.out();
}

// In all three cases casd is up and io2d is not, so there are no ports to fall back to and the
// result is -1. The third already ran with --services, so the hint would tell the user to do what
// was just done.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_next_step,
    ::testing::Values(next_step_case{.label = "casd_call_fails",
                                     .sim_args = {"--no-io2d", "--casd-mode", "error"},
                                     .probe_args = {},
                                     .says_next = true},
                      next_step_case{.label = "casd_properties_refused",
                                     .sim_args = {"--no-io2d", "--casd-properties-mode", "error"},
                                     .probe_args = {},
                                     .says_next = true},
                      next_step_case{.label = "asked_with_services",
                                     .sim_args = {"--no-io2d", "--casd-mode", "error"},
                                     .probe_args = {"--services"},
                                     .says_next = false}),
    vtest::case_label());

// ------------------------------------------------------------------ the simulator

struct bad_scenario {
  std::string label;
  std::string content;
  std::string where;  // "bad.ini:N" expected in the message
  // A part of the message after the position: the group and key concerned, or the offending text
  // itself.
  std::string what;
};

class sim_bad_scenarios : public e2e_test, public ::testing::WithParamInterface<bad_scenario> {};

TEST_P(sim_bad_scenarios, are_rejected_naming_the_line) {
  const bad_scenario &c = GetParam();
  // GLib fills error just when a call fails, and the message after an assertion is built just on
  // failure, so error->message is not read while error is null.
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp("velk-e2e-XXXXXX", &error);
  ASSERT_TRUE(dir) << error->message;
  g_autofree char *path = g_build_filename(dir, "bad.ini", nullptr);
  // The -1 lets GLib take the length from the terminating NUL, so a case's content cannot hold a
  // NUL byte.
  ASSERT_TRUE(g_file_set_contents(path, c.content.c_str(), -1, &error)) << error->message;

  child &s = start("casing-sim", {sim_path, "--scenario", path});
  // A scenario that cannot be used ends the sim with 1; a bad command line ends it with 2, as the
  // usage cases below expect.
  EXPECT_EQ(s.finish(deadline), 1);
  EXPECT_NE(s.err().find(std::string(dir) + "/" + c.where + ":"), std::string::npos)
      << "no file and line in: " << s.err();
  EXPECT_NE(s.err().find(c.what), std::string::npos) << "stderr lacks: " << c.what;
  // The refusal must come before the sim says it is ready, or a waiting test would go on with a
  // half-read scenario.
  EXPECT_EQ(s.out().find("ready"), std::string::npos);
  // The checks since the start are EXPECTs, so a failed one still reaches this removal. The file
  // goes first because g_rmdir takes away empty folders alone.
  g_remove(path);
  g_rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    cases, sim_bad_scenarios,
    ::testing::Values(bad_scenario{.label = "syntax",
                                   .content = "[casd]\npresent=true\nthis is no key\n",
                                   .where = "bad.ini:3",
                                   .what = "this is no key"},
                      bad_scenario{.label = "key_before_group",
                                   .content = "# comment\npresent=true\n[casd]\n",
                                   .where = "bad.ini:2",
                                   .what = "does not start with a group"},
                      bad_scenario{.label = "bad_mode",
                                   .content = "[casd]\n\nmode=sometimes\n",
                                   .where = "bad.ini:3",
                                   .what = "[casd] mode: 'sometimes' is not a mode"},
                      bad_scenario{.label = "bad_boolean",
                                   .content = "[io2d]\npresent=yes please\n",
                                   .where = "bad.ini:2",
                                   .what = "[io2d] present: 'yes please' is not a boolean"},
                      bad_scenario{.label = "unknown_key",
                                   .content = "[io2d]\npresent=true\ncolour=blue\n",
                                   .where = "bad.ini:3",
                                   .what = "[io2d] colour: unknown key"},
                      bad_scenario{.label = "unknown_group",
                                   .content = "[casd]\n[gadget x]\nvalue=true\n",
                                   .where = "bad.ini:2",
                                   .what = "[gadget x]: unknown group"},
                      bad_scenario{.label = "bad_label",
                                   .content = "[port P1]\nflag=true\nlabels=casing:true;oops\n",
                                   .where = "bad.ini:3",
                                   .what = "[port P1] labels: label 'oops' is not NAME:BOOL"},
                      bad_scenario{
                          .label = "bad_count",
                          .content = "[casd]\nnum-detectors=three\n",
                          .where = "bad.ini:2",
                          .what = "[casd] num-detectors: 'three' is not follow, none, an int32"},
                      bad_scenario{.label = "bad_delay",
                                   .content = "[io2d]\ndelay=-5\n",
                                   .where = "bad.ini:2",
                                   .what = "[io2d] delay"}),
    vtest::case_label());

TEST_F(e2e_test, sim_rejects_a_missing_scenario_file_and_bad_options) {
  child &missing = start("casing-sim", {sim_path, "--scenario", "/nonexistent/x.ini"});
  // A scenario file that cannot be read gives the same status as one with bad content.
  EXPECT_EQ(missing.finish(deadline), 1);
  EXPECT_NE(missing.err().find("/nonexistent/x.ini"), std::string::npos);

  struct usage_case {
    std::vector<std::string> args;
    std::string message;
  };
  // Wrong on the command line alone, so the sim must refuse them with status 2. They cover an
  // unknown option, two values that do not parse and two options that exclude each other.
  const std::vector<usage_case> usage = {
      {.args = {"--bogus"}, .message = "Unknown option --bogus"},
      {.args = {"--detector", "lid"}, .message = "--detector: 'lid' is not NAME:BOOL"},
      {.args = {"--casd-mode", "sometimes"}, .message = "--casd-mode: 'sometimes' is not a mode"},
      {.args = {"--private-bus", "--address", "unix:path=/x"}, .message = "do not go together"},
  };
  for (const auto &[args, message] : usage) {
    std::vector<std::string> argv = {sim_path};
    argv.insert(argv.end(), args.begin(), args.end());
    child &s = start("casing-sim", argv);
    EXPECT_EQ(s.finish(deadline), 2) << args[0];
    EXPECT_NE(s.err().find(message), std::string::npos) << s.err();
  }
  // The variable is taken out of the child's environment and no bus option is given. The sim must
  // then refuse to run, and not pick some other bus of the machine, where it would claim names
  // beside real services.
  child &nobus = start("casing-sim", {sim_path}, {{"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}});
  EXPECT_EQ(nobus.finish(deadline), 2);
  EXPECT_NE(nobus.err().find("no bus"), std::string::npos) << nobus.err();
}

// Reads the sim's scenario through "show".
std::string show(child &sim) {
  // Lines the sim printed earlier must have been taken before this call: the empty match accepts
  // whatever comes next, so a leftover line would become part of the scenario text.
  sim.send("show");
  std::string text;
  for (;;) {
    // Every line up to the "ok show"; an empty match takes the next line.
    auto line = sim.expect_out("", deadline);
    // A missed deadline ends the loop like the closing line does, and the caller gets the text so
    // far. That is why the test below looks for a known group before it relies on the text.
    if (!line || *line == "ok show") break;
    // The match comes without its line end, which is put back so that two results compare line for
    // line.
    text += *line + "\n";
  }
  return text;
}

TEST_F(e2e_test, sim_refuses_bad_commands_and_changes_nothing) {
  child &sim = start_sim({"--scenario", scenario("fallback.ini")});
  const std::string before = show(sim);
  // Makes sure there is something to compare: two empty texts would be equal at the end and prove
  // nothing.
  ASSERT_NE(before.find("[port DI1]"), std::string::npos) << before;

  struct bad_command {
    std::string command;
    std::string message;
  };
  // Both kinds of refusal are here: words that split well but mean nothing, and the last one,
  // where the open quote stops the line from being split at all; its message is GLib's own. The
  // DI9 case has a valid flag and a bad label, so it would show a port that was added before its
  // labels were checked.
  const std::vector<bad_command> bad = {
      {.command = "bogus", .message = "unknown command 'bogus'"},
      {.command = "detector front-cover maybe", .message = "'maybe' is not a boolean"},
      {.command = "detector", .message = "usage: detector NAME BOOL"},
      {.command = "port DI9 true casing", .message = "label 'casing' is not NAME:BOOL"},
      {.command = "port DI1 perhaps", .message = "flag 'perhaps' is not a boolean"},
      {.command = "remove-port DI9", .message = "no port named 'DI9'"},
      {.command = "remove-detector ghost", .message = "no detector named 'ghost'"},
      {.command = "vanish everything", .message = "'everything' is not casd, io2d or both"},
      {.command = "delay casd soon", .message = "delay 'soon'"},
      {.command = "mode io2d sometimes", .message = "'sometimes' is not a mode"},
      {.command = "num-detectors [1,",
       .message = "is not follow, none, an int32 or a GVariant value"},
      {.command = "load /nonexistent/x.ini", .message = "scenario not loaded"},
      {.command = "port 'DI9 true", .message = "Text ended before matching quote"},
  };
  int line = 1;  // "show" was line 1
  for (const auto &[command, message] : bad) {
    sim.send(command);
    ++line;
    auto err = sim.expect_err("stdin:" + std::to_string(line) + ":", deadline);
    ASSERT_TRUE(err) << "no message for: " << command;
    EXPECT_NE(err->find(message), std::string::npos) << *err;
    EXPECT_NE(err->find("nothing changed"), std::string::npos) << *err;
  }
  // Two looks at the same promise: the sim's own text is unchanged, and a probe on the bus still
  // reads the two ports of the scenario.
  EXPECT_EQ(show(sim), before);
  EXPECT_EQ(probe_records(), (std::vector<record>{{1, "DI1", true}, {2, "DI3", false}}));
}

TEST_F(e2e_test, sim_commands_steer_what_the_probe_sees) {
  child &sim = start_sim({"--scenario", scenario("fallback.ini")});
  struct step {
    std::string command;
    std::vector<record> records;  // what the probe then sees
  };
  // The steps build on each other, so their order matters. Removing DI1 moves DI3 up to index 1.
  // Giving DI3 just an alarm label drops it and leaves DI9. A detector then hides the ports, until
  // casd fails or vanishes and DI9 is back. The last step loads a whole scenario, which also
  // brings casd back after the vanish.
  const std::vector<step> steps = {
      {.command = "remove-port DI1", .records = {{1, "DI3", false}}},
      {.command = "port DI9 false casing:true", .records = {{1, "DI3", false}, {2, "DI9", true}}},
      {.command = "port DI3 false alarm:true", .records = {{1, "DI9", true}}},
      {.command = "detector lid true", .records = {{1, "lid", false}}},
      {.command = "mode casd error", .records = {{1, "DI9", true}}},
      {.command = "mode casd normal", .records = {{1, "lid", false}}},
      {.command = "vanish casd", .records = {{1, "DI9", true}}},
      {.command = "load " + scenario("detectors.ini"),
       .records = {{1, "front-cover", true}, {2, "rear-cover", false}}},
  };
  for (const auto &[command, records] : steps) {
    ASSERT_NO_FATAL_FAILURE(sim_do(sim, command));
    // A new probe runs after each step, so it reads the state afresh and keeps nothing from the
    // step before.
    EXPECT_EQ(probe_records(), records) << "after: " << command;
  }
}

TEST_F(e2e_test, sim_outlives_its_input_unless_asked_and_ends_on_sigterm) {
  child &stays = start_sim({"--scenario", scenario("detectors.ini")});
  stays.close_stdin();
  // Still serving after its input ended.
  EXPECT_EQ(probe_records().size(), 2u);
  // False means no exit status yet. An exit with 0 would still hold a value and fail here, so this
  // does tell running from ended.
  EXPECT_FALSE(stays.wait_exit(0ms));
  stays.signal(SIGTERM);
  EXPECT_TRUE(stays.expect_out("stopped", deadline));
  // The first sim must be gone before the second starts, because both want the same bus names.
  EXPECT_EQ(stays.wait_exit(deadline), 0);

  child &ends = start_sim({"--scenario", scenario("detectors.ini"), "--exit-on-eof"});
  ends.close_stdin();
  EXPECT_TRUE(ends.expect_out("end of input", deadline));
  EXPECT_EQ(ends.wait_exit(deadline), 0);
}

// ------------------------------------------------------------------ names

TEST_F(e2e_test, probe_table_aligns_wide_names_and_escapes_control_characters) {
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp("velk-e2e-XXXXXX", &error);
  ASSERT_TRUE(dir) << error->message;
  g_autofree char *path = g_build_filename(dir, "names.ini", nullptr);
  // A key file is UTF-8 whatever the locale; \t is its escape for a tab.
  const char *content =
      "[io2d]\npresent=false\n"
      "[detector 名札]\nvalue=true\n"
      "[detector ok]\nvalue=false\n";
  ASSERT_TRUE(g_file_set_contents(path, content, -1, &error)) << error->message;
  // The folder goes right after the start, so the sim must have read the scenario by the time
  // start_sim returns.
  child &sim = start_sim({"--scenario", path});
  g_remove(path);
  g_rmdir(dir);
  // A key file cannot name a group with a tab; a command can, in quotes.
  ASSERT_NO_FATAL_FAILURE(sim_do(sim, "detector \"tab\there\" false"));
  child &p = run_probe({"--settle", "10000"});
  EXPECT_EQ(p.wait_exit(0ms), 0);
  // Each wide character takes two columns; the tab shows as \t.
  const std::vector<std::string> expected = {
      "  index  name       state",
      "      1  名札       false",
      "      2  ok         true",
      "      3  tab\\there  true",
  };
  // The column is 9 wide, for tab\there with its tab shown as two characters. 名札 takes 4 columns
  // and so gets 5 spaces of padding and 2 between columns, 7 in all. Padding by its 6 bytes would
  // give 5 spaces and by its 2 characters 9, and either would fail here.
  const std::vector<std::string> tail(
      p.out_lines().end() - std::min<std::size_t>(4, p.out_lines().size()), p.out_lines().end());
  EXPECT_EQ(tail, expected);
}

// ------------------------------------------------------------------ the bus going away

TEST_F(e2e_test, watch_outlives_the_bus_and_attaches_again_when_it_is_back) {
  start_sim({"--scenario", scenario("detectors.ini")});
  child &w =
      start("casing-probe", {probe_path, "--watch", "--interval", "20", "--settle", "10000"});
  // Wait for the last record of the first round, so that the bus goes away under a watch that has
  // data to lose.
  ASSERT_TRUE(w.expect_out("record 2 rear-cover: present", deadline));

  // The connection's end and the next round's answers come in no fixed order.
  bus_->stop();
  EXPECT_TRUE(
      w.expect_out_all({"system bus connection lost", "result 2 -> -1 (no data)"}, deadline))
      << w.transcript();
  // The exit status must still be missing: a watch goes on without its bus.
  EXPECT_FALSE(w.wait_exit(0ms)) << "the probe ended with the bus";

  // The running probe knows just the bus address it was started with, so the bus must come back
  // there for the probe to find it.
  bus_->start();
  // The first simulator lost its bus with the daemon; a new one takes the names.
  start_sim({"--scenario", scenario("detectors.ini")});
  // So do the attach and what the plugin then reports.
  EXPECT_TRUE(w.expect_out_all({"system bus back: plugin attached again", "service casd up",
                                "record 2 rear-cover: new, state false"},
                               deadline))
      << w.transcript();

  w.signal(SIGTERM);
  EXPECT_TRUE(w.expect_out("stopped by SIGTERM", deadline));
  EXPECT_EQ(w.wait_exit(deadline), 0);
}

TEST_F(e2e_test, watch_waits_for_a_bus_that_is_not_there_yet) {
  // The bus goes before the probe starts, so the probe has had no connection at all, unlike in the
  // test above, where it loses one.
  bus_->stop();
  child &w = start("casing-probe", {probe_path, "--watch", "--interval", "20", "--settle", "0"});
  ASSERT_TRUE(w.expect_out("no system bus: ", deadline));
  // With --settle 0 the probe does not wait for links, and says in this line that it goes on
  // unsettled. Waiting for the line makes sure that the watch is running before the bus comes up.
  ASSERT_TRUE(w.expect_out("watching every 20 ms (not settled)", deadline));
  bus_->start();
  start_sim({"--scenario", scenario("detectors.ini")});
  // The attach and the next round's answers come in no fixed order.
  EXPECT_TRUE(w.expect_out_all(
      {"system bus back: plugin attached again", "record 1 front-cover: new, state true"},
      deadline))
      << w.transcript();
  w.signal(SIGINT);
  EXPECT_TRUE(w.expect_out("stopped by SIGINT", deadline));
  EXPECT_EQ(w.wait_exit(deadline), 0);
}

// The bus dies while the probe waits for a hung casd: the call ends at once
// and the probe says why it has no data.
struct lost_case {
  // More than a name here: the test compares it with "json" to choose how to read the output, so a
  // new label goes down the table branch.
  std::string label;
  std::vector<std::string> probe_args;
};

class probe_bus_lost : public e2e_test, public ::testing::WithParamInterface<lost_case> {};

TEST_P(probe_bus_lost, reports_the_loss_and_no_data) {
  child &sim =
      start_sim({"--scenario", scenario("detectors.ini"), "--casd-mode", "hang", "--verbose"});
  auto args = GetParam().probe_args;
  // The timeout of -1 leaves the call with GIO's default of 25 s, so a quick end comes from the
  // lost bus and not from a short timeout of the probe.
  args.insert(args.begin(), {probe_path, "--timeout", "-1", "--settle", "10000"});
  child &p = start("casing-probe", args);
  // With --verbose the sim reports the incoming call on stderr. Not until then is the probe known
  // to be inside it; a bus stopped earlier would test the loss while connecting or settling
  // instead.
  ASSERT_TRUE(sim.expect_err(std::string("casd: ") + contract::get_detector_states_method + " from",
                             deadline));
  bus_->stop();
  // Asks just whether the probe ended in time; the status is checked on the next line.
  ASSERT_TRUE(p.finish(deadline));
  EXPECT_EQ(p.wait_exit(0ms), 1);
  if (GetParam().label == "json") {
    probe_json j;
    ASSERT_NO_FATAL_FAILURE(read_probe_json(p, j));
    EXPECT_EQ(j.bus, "lost");
    EXPECT_EQ(j.bus_message, "system bus connection lost");
    EXPECT_EQ(j.result, CASING_NO_DATA);
  } else {
    EXPECT_NE(p.out().find("bus      system bus connection lost"), std::string::npos);
    EXPECT_NE(p.out().find("result   -1 (no data)"), std::string::npos);
  }
  // By default GIO raises SIGTERM in a process whose shared bus connection closes. The probe must
  // end on its own path, with its report printed, and not speak of a signal that no one sent.
  EXPECT_EQ(p.err().find("SIGTERM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(cases, probe_bus_lost,
                         ::testing::Values(lost_case{.label = "json", .probe_args = {"--json"}},
                                           lost_case{.label = "table", .probe_args = {}}),
                         vtest::case_label());

// ------------------------------------------------------------------ signals

TEST_F(e2e_test, watch_answers_sigint_while_a_slot_blocks) {
  child &sim =
      start_sim({"--scenario", scenario("detectors.ini"), "--casd-mode", "hang", "--verbose"});
  // With -1 the plugin's call would wait GIO's 25 s for the hung casd.
  child &w = start("casing-probe", {probe_path, "--watch", "--timeout", "-1", "--settle", "10000"});
  // The signal must come while the call is blocked. Sent before the sim has seen the call, it
  // could be answered during the start and prove nothing about a blocked slot.
  ASSERT_TRUE(sim.expect_err(std::string("casd: ") + contract::get_detector_states_method + " from",
                             deadline));
  w.signal(SIGINT);
  // Well under the 25 s the call blocks: the probe did not wait for it.
  constexpr auto before_the_call_ends = 15s;
  EXPECT_TRUE(w.expect_out("stopped by SIGINT", before_the_call_ends));
  // An interrupted watch ends with 0 even though its call to casd had no answer.
  EXPECT_EQ(w.wait_exit(before_the_call_ends), 0);
}

// ------------------------------------------------------------------ --services

// One call as --services reports it.
struct call_expect {
  std::string outcome;  // reply, error, wrong-type
  // Compared for a reply and for a wrong type; for an error the probe must give null, whatever
  // stands here.
  std::string signature = {};
  // The D-Bus error name, compared when outcome is "error"; the other outcomes must give null.
  std::string error = {};
};

// The defaults describe a sim where both services answer as the contract says, so a case names
// just what differs from that.
struct services_case {
  std::string label;
  std::vector<std::string> sim_args;
  std::vector<std::string> probe_args = {};
  // False demands a null owner for io2d. casd has no such member: the test expects it to be owned
  // in each case.
  bool io2d_owned = true;
  std::string cached_signature = "i";  // "" when not cached
  // The fresh Get of the property, beside the value cached in the proxy. The two are reported and
  // checked apart.
  call_expect num_detectors_get = {.outcome = "reply", .signature = "i"};
  call_expect get_detector_states = {.outcome = "reply",
                                     .signature = contract::get_detector_states_reply_type};
  call_expect get_port_props = {.outcome = "reply",
                                .signature = contract::get_port_props_reply_type};
};

class probe_services : public e2e_test, public ::testing::WithParamInterface<services_case> {};

// GLib turns the code into the name used on the bus, for example
// org.freedesktop.DBus.Error.NameHasNoOwner. The name becomes a std::string in the return, before
// g_autofree releases GLib's copy.
std::string dbus_error_name(GDBusError code) {
  g_autoptr(GError) e = g_error_new_literal(G_DBUS_ERROR, code, "");
  g_autofree char *name = g_dbus_error_encode_gerror(e);
  return name;
}

void check_call(JsonObject *service, const char *member, const call_expect &want) {
  // Three calls go through the same checks, so the trace adds to a failure which of them it was.
  SCOPED_TRACE(member);
  ASSERT_TRUE(json_object_has_member(service, member));
  JsonObject *c = json_object_get_object_member(service, member);
  // The seven members are there whatever the outcome, and those that do not apply are null.
  // Stopping at a missing one keeps the json-glib getters below from being asked for a member that
  // is not there.
  for (const char *key :
       {"outcome", "expected_signature", "signature", "value", "error", "message", "us"})
    ASSERT_TRUE(json_object_has_member(c, key)) << "no member " << key;
  EXPECT_EQ(json_object_get_string_member(c, "outcome"), want.outcome);
  // The time depends on the machine, so just its sign is checked.
  EXPECT_GE(json_object_get_int_member(c, "us"), 0);
  if (want.outcome == "error") {
    EXPECT_TRUE(json_object_get_null_member(c, "signature"));
    EXPECT_TRUE(json_object_get_null_member(c, "value"));
    EXPECT_EQ(json_object_get_string_member(c, "error"), want.error);
  } else {
    // Also for "wrong-type": the answer came, so its real signature and value are shown, and no
    // error is set.
    EXPECT_EQ(json_object_get_string_member(c, "signature"), want.signature);
    EXPECT_FALSE(json_object_get_null_member(c, "value"));
    EXPECT_TRUE(json_object_get_null_member(c, "error"));
  }
}

TEST_P(probe_services, report_each_call_as_the_service_answers_it) {
  const services_case &c = GetParam();
  start_sim(c.sim_args);
  auto args = c.probe_args;
  args.insert(args.begin(), {probe_path, "--json", "--services", "--settle", "10000"});
  child &p = start("casing-probe", args);
  // Just that the probe ended; its status is not checked here, as the cases differ in whether the
  // plugin got data.
  ASSERT_TRUE(p.finish(deadline));
  probe_json j;
  // The parser owns the JSON tree, and root, direct, casd and io2d point into it. It must live to
  // the end of the test, so it is made here and handed down.
  g_autoptr(JsonParser) parser = json_parser_new();
  ASSERT_NO_FATAL_FAILURE(read_probe_json(p, j, parser));
  JsonObject *root = json_node_get_object(json_parser_get_root(parser));
  ASSERT_TRUE(json_object_has_member(root, "direct"));
  JsonObject *direct = json_object_get_object_member(root, "direct");
  ASSERT_TRUE(json_object_has_member(direct, "casd") && json_object_has_member(direct, "io2d"));
  JsonObject *casd = json_object_get_object_member(direct, "casd");
  JsonObject *io2d = json_object_get_object_member(direct, "io2d");

  EXPECT_EQ(json_object_get_string_member(casd, "bus_name"), std::string(contract::casd.bus_name));
  EXPECT_EQ(json_object_get_string_member(io2d, "bus_name"), std::string(contract::io2d.bus_name));
  ASSERT_FALSE(json_object_get_null_member(casd, "owner"));
  // A unique connection name, which D-Bus starts with a colon, and not the well-known name that
  // was asked for.
  EXPECT_TRUE(g_str_has_prefix(json_object_get_string_member(casd, "owner"), ":"));
  EXPECT_EQ(json_object_get_null_member(io2d, "owner"), !c.io2d_owned);

  JsonObject *cached = json_object_get_object_member(casd, "num_detectors_cached");
  ASSERT_TRUE(cached);
  // The "present" member is there in both cases; the signature is looked at just when a value is
  // cached.
  EXPECT_EQ(json_object_get_boolean_member(cached, "present"), !c.cached_signature.empty());
  if (!c.cached_signature.empty()) {
    EXPECT_EQ(json_object_get_string_member(cached, "signature"), c.cached_signature);
  }

  // Not wrapped in ASSERT_NO_FATAL_FAILURE: a failure in one call still lets the other two be
  // checked.
  check_call(casd, "num_detectors_get", c.num_detectors_get);
  check_call(casd, "get_detector_states", c.get_detector_states);
  check_call(io2d, "get_port_props", c.get_port_props);
}

// Each case breaks one answer and leaves the others at their defaults, which shows that the calls
// do not affect each other. With casd in error mode the states call fails, yet the count is still
// read, since properties have a mode of their own. The hanging io2d gets a timeout of 300, so the
// call ends as NoReply well before GIO's default. A count of the wrong type is seen in the cache
// and in the fresh Get alike.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_services,
    ::testing::Values(
        services_case{.label = "all_answer", .sim_args = {"--scenario", scenario("fallback.ini")}},
        services_case{.label = "io2d_absent",
                      .sim_args = {"--scenario", scenario("detectors.ini")},
                      .io2d_owned = false,
                      .get_port_props = {.outcome = "error",
                                         .error = dbus_error_name(G_DBUS_ERROR_NAME_HAS_NO_OWNER)}},
        services_case{.label = "casd_error",
                      .sim_args = {"--scenario", scenario("fallback.ini"), "--casd-mode", "error"},
                      .get_detector_states = {.outcome = "error", .error = sim::sim_error_name}},
        services_case{
            .label = "io2d_wrong_type",
            .sim_args = {"--scenario", scenario("fallback.ini"), "--io2d-mode", "wrong-type"},
            .get_port_props = {.outcome = "wrong-type", .signature = "(s)"}},
        services_case{.label = "io2d_hangs",
                      .sim_args = {"--scenario", scenario("fallback.ini"), "--io2d-mode", "hang"},
                      .probe_args = {"--timeout", "300"},
                      .get_port_props = {.outcome = "error",
                                         .error = dbus_error_name(G_DBUS_ERROR_NO_REPLY)}},
        services_case{
            .label = "count_of_another_type",
            .sim_args = {"--scenario", scenario("fallback.ini"), "--num-detectors", "'three'"},
            .cached_signature = "s",
            .num_detectors_get = {.outcome = "wrong-type", .signature = "s"}}),
    vtest::case_label());

TEST_F(e2e_test, services_without_a_bus_ask_nothing_and_say_so) {
  bus_->stop();
  child &p = run_probe({"--json", "--services", "--settle", "0"});
  EXPECT_EQ(p.wait_exit(0ms), 1);
  probe_json j;
  g_autoptr(JsonParser) parser = json_parser_new();
  ASSERT_NO_FATAL_FAILURE(read_probe_json(p, j, parser));
  // "unreachable" is for a bus that was not there at the start; one that went away during the run
  // is "lost".
  EXPECT_EQ(j.bus, "unreachable");
  EXPECT_TRUE(g_str_has_prefix(j.bus_message.c_str(), "no system bus: ")) << j.bus_message;
  // Not "absent": without a bus there was no one to say whether the names have owners.
  EXPECT_EQ(j.casd, "unknown");
  EXPECT_EQ(j.io2d, "unknown");
  JsonObject *root = json_node_get_object(json_parser_get_root(parser));
  // The member must be there and null: --services was asked for, and null says that nothing could
  // be asked.
  ASSERT_TRUE(json_object_has_member(root, "direct"));
  EXPECT_TRUE(json_object_get_null_member(root, "direct"));
}

TEST_F(e2e_test, services_table_shows_owners_and_errors) {
  // Two different errors in one table: casd is up but its states call fails, and io2d is not on
  // the bus at all.
  start_sim({"--scenario", scenario("detectors.ini"), "--casd-mode", "error"});
  child &p = run_probe({"--services", "--settle", "10000"});
  const std::string out = p.out();
  EXPECT_NE(out.find("direct   (asked beside the plugin)"), std::string::npos) << out;
  // The spaces are part of the match, so this fixes the column in which the outcome starts.
  EXPECT_NE(out.find(std::string(contract::get_detector_states_method) + "          error " +
                     sim::sim_error_name),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(dbus_error_name(G_DBUS_ERROR_NAME_HAS_NO_OWNER)), std::string::npos) << out;
  EXPECT_NE(out.find("owner                      none"), std::string::npos) << out;
}

// ------------------------------------------------------------------ the demo

TEST_F(e2e_test, demo_interrupted_says_so_and_leaves_no_folder) {
  g_autoptr(GError) error = nullptr;
  g_autofree char *tmp = g_dir_make_tmp("velk-e2e-demo-XXXXXX", &error);
  ASSERT_TRUE(tmp) << error->message;
  // A Ctrl-C on a terminal goes to the demo's whole process group. The
  // wrapper runs the demo as a job of its own (job control on, so that the
  // demo does not start with SIGINT ignored), waits for a line on its stdin
  // and then signals the job's group, as the terminal would.
  const std::string wrapper =
      "set -m; bash \"$1\" \"$2\" & pid=$!; read -r _; "
      "kill -INT -- -$pid; wait $pid";
  // With bash -c the word after the script becomes $0, so "demo-wrapper" is just a name, the demo
  // is $1 and the build folder $2. TMPDIR sends the demo's own folder into the empty one made
  // above, where a leftover is easy to see.
  child &d =
      start("demo", {"/bin/bash", "-c", wrapper, "demo-wrapper", VELK_E2E_DEMO, VELK_E2E_BUILD_DIR},
            {{"TMPDIR", std::string(tmp)}});
  // Interrupt the demo not before its watch is up, when its folder and its children exist and
  // there is something to clean away.
  ASSERT_TRUE(d.expect_out("watching every", deadline));
  // What the line says does not matter: it ends the wrapper's read, and the kill follows.
  d.send("go");
  // 128 plus 2, the number of SIGINT. The wrapper's last command is wait, so the demo's status
  // becomes its own.
  EXPECT_EQ(d.finish(deadline), 130);
  EXPECT_NE(d.err().find("demo: interrupted"), std::string::npos);
  EXPECT_EQ(d.err().find("missed"), std::string::npos);
  g_autoptr(GDir) left = g_dir_open(tmp, 0, nullptr);
  ASSERT_TRUE(left);
  // g_dir_read_name leaves out "." and "..", so null means an empty folder. The name belongs to
  // left, which stays open to the end of the test.
  const char *entry = g_dir_read_name(left);
  EXPECT_EQ(entry, nullptr) << "left behind: " << tmp << "/" << (entry ? entry : "");
  // This removes an empty folder alone, so after a failure the leftovers stay where the message
  // says.
  g_rmdir(tmp);
}

}  // namespace
