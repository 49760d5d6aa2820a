// SPDX-License-Identifier: MIT
// casing-probe against casing-sim, as separate processes on a private bus:
// how the probe settles, what --services shows of services that hang,
// refuse, disagree with themselves or send hostile values, and how the probe
// ends when asked or when its output cannot be written.
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "contract.h"
#include "private_bus.h"
#include "probe_json.h"
#include "process_test.h"
#include "programs.h"
#include "sim_services.h"

namespace {

using namespace std::chrono_literals;
using vtest::child;
using vtest::contains;
using vtest::deadline;
using vtest::probe_path;
using vtest::scenario;
namespace contract = velk::contract;

// Builds a throwaway GError only so that GDBus can map its code to the name that travels on the
// bus: G_DBUS_ERROR_NO_REPLY gives org.freedesktop.DBus.Error.NoReply. The message plays no part
// in the mapping, so it stays empty. The tests compare the result with what error_of reads from
// the probe's JSON.
std::string dbus_error_name(GDBusError code) {
  g_autoptr(GError) e = g_error_new_literal(G_DBUS_ERROR, code, "");
  g_autofree char *name = g_dbus_error_encode_gerror(e);
  // The std::string is built from name before g_autofree releases it, so the caller gets its own
  // copy.
  return name;
}

// What a system bus whose policy forgot casd's GetAll would deny.
std::string rule_denying_get_all() {
  // The markup-aware printf escapes the substituted names, not the format's own quotes and
  // brackets, so the rule stays well-formed XML inside the bus configuration.
  g_autofree char *rule = g_markup_printf_escaped(
      "    <deny send_destination=\"%s\" send_interface=\"%s\" send_member=\"GetAll\"/>\n",
      contract::casd.bus_name, contract::properties_interface);
  return rule;
}

// Leaves the choice of bus to the test: nothing here starts one in SetUp, because the policy has
// to be fixed when the bus is created. A test therefore calls one of the two start functions
// first, then brings up the services, then runs the probe.
class probe_test : public vtest::sim_and_probe_test {
 protected:
  void start_bus() { bus_ = std::make_unique<sim::private_bus>(); }

  // A bus that lets everything through but casd's GetAll.
  void start_bus_denying_get_all() {
    bus_ = std::make_unique<sim::private_bus>(sim::private_bus::with_rules{rule_denying_get_all()});
  }

  // The probe's --json --services document, parsed and checked as every
  // document is; the "direct" member's casd and io2d objects.
  void run_services(std::vector<std::string> args, JsonParser *parser, JsonObject **casd,
                    JsonObject **io2d) {
    // args is taken by value, so putting the two fixed options in front leaves the caller's list
    // alone.
    args.insert(args.begin(), {"--json", "--services"});
    child &p = run_probe(args);
    vtest::probe_answer answer;
    // An ASSERT inside a helper returns from that helper only. This wrapper makes the function
    // stop too, and callers wrap run_services the same way, since casd and io2d are not set after
    // a failure.
    ASSERT_NO_FATAL_FAILURE(vtest::parse_probe_json(p.out(), answer, parser));
    // The root and the objects taken from it are borrowed from the parser. That is why the caller
    // passes the parser in: it must outlive the use of casd and io2d.
    JsonObject *root = json_node_get_object(json_parser_get_root(parser));
    ASSERT_TRUE(json_object_has_member(root, "direct"));
    JsonObject *direct = json_object_get_object_member(root, "direct");
    // Presence is tested before the getters run, because json-glib logs a critical for a missing
    // member instead of reporting it to the test.
    ASSERT_TRUE(direct && json_object_has_member(direct, "casd") &&
                json_object_has_member(direct, "io2d"));
    *casd = json_object_get_object_member(direct, "casd");
    *io2d = json_object_get_object_member(direct, "io2d");
  }
};

// Looks up the object that describes one call. It records a non-fatal failure because ASSERT
// macros need a void function; the test goes on, so callers have to expect null when the member is
// missing.
JsonObject *call_of(JsonObject *service, const char *member) {
  if (!json_object_has_member(service, member)) {
    ADD_FAILURE() << "no member " << member;
    return nullptr;
  }
  return json_object_get_object_member(service, member);
}

// A missing member gives an empty string, which matches neither "reply" nor "error", so the
// caller's comparison fails as well instead of crashing.
std::string outcome_of(JsonObject *service, const char *member) {
  JsonObject *c = call_of(service, member);
  return c ? json_object_get_string_member(c, "outcome") : "";
}

// An empty string means that the call has no error to show, or that the member is missing. The
// JSON null must be ruled out first: the string getter returns a null pointer for it, from which a
// std::string cannot be built.
std::string error_of(JsonObject *service, const char *member) {
  JsonObject *c = call_of(service, member);
  if (!c || json_object_get_null_member(c, "error")) return "";
  return json_object_get_string_member(c, "error");
}

// ------------------------------------------------------------------ settling

// Both names answered absent is an answer: the probe settles on it at once
// instead of waiting out a settle time that would outlast the test.
TEST_F(probe_test, both_services_absent_settle_once_both_names_are_answered) {
  start_bus();
  start_sim({"--no-casd", "--no-io2d"});
  child &p = run_probe({"--json", "--settle", "600000"});
  vtest::probe_answer a;
  ASSERT_NO_FATAL_FAILURE(vtest::parse_probe_json(p.out(), a));
  // Settled and not ready go together here: settling only says that the state of both names is
  // known, while the exit status 1 reflects that the services are absent.
  EXPECT_EQ(p.wait_exit(0ms), 1);
  EXPECT_TRUE(a.settled);
  EXPECT_EQ(a.casd, "absent");
  EXPECT_EQ(a.io2d, "absent");
  EXPECT_EQ(a.status, "not-ready");
}

// ------------------------------------------------------------------ --services

// Every Properties reply comes 2 s late, past the probe's 300 ms: each of
// the probe's own calls gives up as --timeout says, GetAll too, for which a
// proxy of the probe's own would have waited. (The plugin's proxy waits the
// 2 s for it.)
TEST_F(probe_test, services_calls_are_bounded_by_the_timeout) {
  start_bus();
  // The services run inside the test process here, which lets the test set the delay of their
  // replies. All settings are made before casd_appear, so no call can be answered under the
  // defaults.
  sim::services svc(bus_->address());
  svc.set_detectors({{"front", true}, {"rear", false}});
  // The mode stays normal, so the replies are right and merely late. An error seen below can then
  // come only from the wait being cut short at 300, well under 2000.
  svc.set_properties_mode(sim::reply_mode::normal, 2000);
  // GetDetectorStates has a delay setting of its own; without this line the third call in the loop
  // below would be answered in time.
  svc.set_detector_mode(sim::reply_mode::normal, 2000);
  svc.casd_appear();
  g_autoptr(JsonParser) parser = json_parser_new();
  JsonObject *casd = nullptr, *io2d = nullptr;
  ASSERT_NO_FATAL_FAILURE(
      run_services({"--settle", "10000", "--timeout", "300"}, parser, &casd, &io2d));
  const std::string no_reply = dbus_error_name(G_DBUS_ERROR_NO_REPLY);
  // The first two are Properties calls and the third is casd's own method, so the timeout is
  // checked on both interfaces.
  for (const char *member : {"get_all", "num_detectors_get", "get_detector_states"}) {
    EXPECT_EQ(outcome_of(casd, member), "error") << member;
    EXPECT_EQ(error_of(casd, member), no_reply) << member;
  }
  JsonObject *cached = json_object_get_object_member(casd, "num_detectors_cached");
  ASSERT_TRUE(cached);
  EXPECT_FALSE(json_object_get_boolean_member(cached, "present"));
  // The count check compares NumDetectors with the pairs of GetDetectorStates. Neither arrived, so
  // there is nothing to compare and the member is null.
  EXPECT_TRUE(json_object_get_null_member(casd, "count_check"));
}

// The policy refuses GetAll but grants Get: the plugin's proxy has no cached
// NumDetectors, and the probe shows why beside the Get that works.
TEST_F(probe_test, services_show_a_denied_get_all_beside_a_get_that_works) {
  ASSERT_NO_FATAL_FAILURE(start_bus_denying_get_all());
  start_sim({"--scenario", scenario("detectors.ini")});
  g_autoptr(JsonParser) parser = json_parser_new();
  JsonObject *casd = nullptr, *io2d = nullptr;
  ASSERT_NO_FATAL_FAILURE(run_services({"--settle", "10000"}, parser, &casd, &io2d));
  EXPECT_EQ(outcome_of(casd, "get_all"), "error");
  // The bus daemon answers a call that its policy denies, so this error arises without casd having
  // seen the GetAll.
  EXPECT_EQ(error_of(casd, "get_all"), dbus_error_name(G_DBUS_ERROR_ACCESS_DENIED));
  EXPECT_EQ(outcome_of(casd, "num_detectors_get"), "reply");
  EXPECT_FALSE(json_object_get_boolean_member(
      json_object_get_object_member(casd, "num_detectors_cached"), "present"));

  // A second run against the same bus and simulator, because the table and the JSON are separate
  // output forms.
  child &table = run_probe({"--services", "--settle", "10000"});
  EXPECT_TRUE(contains(table.out(), "    GetAll                     error " +
                                        dbus_error_name(G_DBUS_ERROR_ACCESS_DENIED)))
      << table.out();
  // The letter in brackets is the D-Bus type of the value, i for a 32-bit integer. The spaces are
  // part of the expectation: both lines put the result in the same column.
  EXPECT_TRUE(contains(table.out(), "    Get NumDetectors           2 (i)")) << table.out();
}

// One simulator setup with what the probe should conclude from it, in JSON (counts) and in the
// table (table_line). The two go together: a case without counts has no table line either.
struct count_case {
  std::string label;
  std::vector<std::string> sim_args;
  // The count check, when there is one: NumDetectors and the pairs.
  std::optional<std::pair<int, int>> counts;
  const char *table_line;  // nullptr: no such line
};

class probe_count_check : public probe_test, public ::testing::WithParamInterface<count_case> {};

// Runs the probe twice per case, once for JSON and once for the table, so that the two forms
// cannot drift apart on whether a check took place.
TEST_P(probe_count_check, services_flag_a_num_detectors_that_is_not_the_pairs) {
  const count_case &c = GetParam();
  start_bus();
  start_sim(c.sim_args);
  g_autoptr(JsonParser) parser = json_parser_new();
  JsonObject *casd = nullptr, *io2d = nullptr;
  ASSERT_NO_FATAL_FAILURE(run_services({"--settle", "10000"}, parser, &casd, &io2d));
  // The member has to exist in every case, null when no check was possible. Testing for it first
  // tells a null from a member that was dropped.
  ASSERT_TRUE(json_object_has_member(casd, "count_check"));
  if (!c.counts) {
    EXPECT_TRUE(json_object_get_null_member(casd, "count_check"));
  } else {
    JsonObject *check = json_object_get_object_member(casd, "count_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(json_object_get_int_member(check, "num_detectors"), c.counts->first);
    EXPECT_EQ(json_object_get_int_member(check, "pairs"), c.counts->second);
    // The expected flag is worked out from the case: 3 and 2 give true, 2 and 2 give false.
    EXPECT_EQ(json_object_get_boolean_member(check, "differ"), c.counts->first != c.counts->second);
  }
  child &table = run_probe({"--services", "--settle", "10000"});
  // Where JSON writes null, the table leaves the line out altogether, so the search is for the
  // bare label and not for some particular wording.
  if (c.table_line)
    EXPECT_TRUE(contains(table.out(), c.table_line)) << table.out();
  else
    EXPECT_FALSE(contains(table.out(), "count check")) << table.out();
}

// The last two cases lack a check for different reasons. With casd in error mode there are no
// pairs to count. With "uint32 2" the number would equal the two pairs, but the type is not the
// expected i, so the probe must not treat it as a count.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_count_check,
    ::testing::Values(
        count_case{.label = "agree",
                   .sim_args = {"--scenario", scenario("detectors.ini")},
                   .counts = std::pair{2, 2},
                   .table_line = "    count check                2 announced, 2 pairs\n"},
        count_case{
            .label = "three_announced_two_pairs",
            .sim_args = {"--detector", "a:true", "--detector", "b:false", "--num-detectors", "3"},
            .counts = std::pair{3, 2},
            .table_line = "    count check                3 announced, 2 pairs: they differ"},
        count_case{.label = "detector_call_fails",
                   .sim_args = {"--scenario", scenario("detectors.ini"), "--casd-mode", "error"},
                   .counts = std::nullopt,
                   .table_line = nullptr},
        count_case{
            .label = "count_of_another_type",
            .sim_args = {"--scenario", scenario("detectors.ini"), "--num-detectors", "uint32 2"},
            .counts = std::nullopt,
            .table_line = nullptr}),
    vtest::case_label());

// ------------------------------------------------------------------ hostile values

// JSON text as a node, for comparing values.
JsonNode *json_of(const std::string &text) {
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  if (!json_parser_load_from_data(parser, text.c_str(), -1, &error)) {
    ADD_FAILURE() << "expected value is not JSON: " << error->message << ": " << text;
    // The failure is already recorded; a null node instead of a null pointer lets the caller
    // compare and free it as usual.
    return json_node_new(JSON_NODE_NULL);
  }
  // The root belongs to the parser, which is freed on return, so the caller gets a copy that it
  // must free.
  return json_node_copy(json_parser_get_root(parser));
}

// Serves the failure messages only; the comparison itself works on nodes.
std::string text_of(JsonNode *node) {
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, node);
  g_autofree char *text = json_generator_to_data(gen, nullptr);
  return text;
}

struct value_case {
  std::string label;
  // A function instead of a ready value, because a floating GVariant is taken over by whoever
  // sinks it first. Calling it inside the test gives that run a fresh one. The lambdas below
  // convert to this pointer because they capture nothing.
  GVariant *(*make)();  // what NumDetectors publishes (floating)
  std::string json;     // the value as the probe must write it
};

class probe_hostile_values : public probe_test, public ::testing::WithParamInterface<value_case> {};

// NumDetectors of every kind of D-Bus value, through Get and GetAll: the
// document stays JSON that a reader takes back (the suite's reader, which
// refuses nan.0), and says what was sent.
TEST_P(probe_hostile_values, services_json_stays_json_and_says_what_was_sent) {
  const value_case &c = GetParam();
  start_bus();
  sim::services svc(bus_->address());
  svc.set_detectors({{"front", true}});
  svc.set_num_detectors({.what = sim::num_detectors::kind::other_type, .other = c.make()});
  svc.casd_appear();
  g_autoptr(JsonParser) parser = json_parser_new();
  JsonObject *casd = nullptr, *io2d = nullptr;
  ASSERT_NO_FATAL_FAILURE(run_services({"--settle", "10000"}, parser, &casd, &io2d));
  // Both sides are compared as parsed nodes, so spacing and the spelling of escapes do not matter,
  // but a number and a string with the same digits still differ.
  g_autoptr(JsonNode) want = json_of(c.json);
  JsonObject *get = call_of(casd, "num_detectors_get");
  // The value comes by two routes: the probe's own Get, and the proxy's cache, which GetAll fills.
  // Both have to be written in the same way.
  JsonObject *cached = json_object_get_object_member(casd, "num_detectors_cached");
  ASSERT_TRUE(get && cached);
  for (JsonObject *holder : {get, cached}) {
    JsonNode *got = json_object_get_member(holder, "value");
    ASSERT_TRUE(got);
    EXPECT_TRUE(json_node_equal(got, want)) << "got " << text_of(got) << ", want " << c.json;
  }
}

// Numbers stay JSON numbers while a double can hold them exactly. 2^53, 9007199254740992, is
// written as a number, but one more, 9007199254740993, would be rounded by a reader that uses
// doubles, so it becomes a string. NaN and the infinities are strings because JSON has no number
// for them. A variant keeps its type beside its value, and a dictionary becomes an array of pairs,
// so the repeated key 'k' keeps both entries where a JSON object would lose one.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_hostile_values,
    ::testing::Values(
        value_case{
            .label = "nan", .make = [] { return g_variant_new_double(NAN); }, .json = R"("nan")"},
        value_case{.label = "infinity",
                   .make = [] { return g_variant_new_double(INFINITY); },
                   .json = R"("inf")"},
        value_case{.label = "minus_infinity",
                   .make = [] { return g_variant_new_double(-INFINITY); },
                   .json = R"("-inf")"},
        value_case{.label = "finite_double",
                   .make = [] { return g_variant_new_double(-0.5); },
                   .json = "-0.5"},
        value_case{.label = "uint64_max",
                   .make = [] { return g_variant_new_uint64(G_MAXUINT64); },
                   .json = R"("18446744073709551615")"},
        value_case{.label = "int64_min",
                   .make = [] { return g_variant_new_int64(G_MININT64); },
                   .json = R"("-9223372036854775808")"},
        value_case{.label = "int64_exact_in_a_double",
                   .make = [] { return g_variant_new_int64(int64_t{1} << 53); },
                   .json = "9007199254740992"},
        value_case{.label = "int64_past_a_double",
                   .make = [] { return g_variant_new_int64((int64_t{1} << 53) + 1); },
                   .json = R"("9007199254740993")"},
        value_case{.label = "uint32_max",
                   .make = [] { return g_variant_new_uint32(G_MAXUINT32); },
                   .json = "4294967295"},
        value_case{.label = "byte", .make = [] { return g_variant_new_byte(255); }, .json = "255"},
        value_case{
            .label = "boolean", .make = [] { return g_variant_new_boolean(TRUE); }, .json = "true"},
        value_case{.label = "string_with_controls_and_bidi",
                   .make = [] { return g_variant_new_string("a\"\\\n\u202e\u2028\u200b\ufeffz"); },
                   .json = R"("a\"\\\n\u202e\u2028\u200b\ufeffz")"},
        value_case{.label = "string_with_control_characters",
                   .make = [] { return g_variant_new_string("\x01\t\x1e\x1f\x7f"); },
                   .json = R"("\u0001\t\u001e\u001f\u007f")"},
        value_case{.label = "object_path",
                   .make = [] { return g_variant_new_object_path("/com/vorn/x"); },
                   .json = R"("/com/vorn/x")"},
        value_case{.label = "signature",
                   .make = [] { return g_variant_new_signature("a{sv}"); },
                   .json = R"("a{sv}")"},
        value_case{.label = "variant_in_a_variant",
                   .make = [] { return g_variant_new_variant(g_variant_new_double(NAN)); },
                   .json = R"({"type": "d", "value": "nan"})"},
        value_case{
            .label = "dict",
            .make = [] { return g_variant_new_parsed("{'k': <@t 1>, 'k': <'x'>}"); },
            .json = R"([["k", {"type": "t", "value": 1}], ["k", {"type": "s", "value": "x"}]])"},
        value_case{
            .label = "tuple_of_extremes",
            .make =
                [] { return g_variant_new_parsed("(@x -9007199254740993, @n -32768, @ad [])"); },
            .json = R"(["-9007199254740993", -32768, []])"},
        value_case{.label = "bytes",
                   .make = [] { return g_variant_new_parsed("[byte 0x00, 0xff]"); },
                   .json = "[0, 255]"}),
    vtest::case_label());

// ------------------------------------------------------------------ hidden characters

// Names that would reorder or hide text on a terminal: a right-to-left
// override, a zero-width space, a line separator, a byte-order mark, and a
// tag character beyond the BMP (a surrogate pair in JSON).
const std::string spoofing_name = "rear\u202e\u200b\u2028\ufeff\U000e0041cover";
// The same name as the table and --watch must print it: each byte of a hidden character's UTF-8
// form as a visible backslash escape. U+202E, for example, is the bytes e2 80 ae. The doubled
// backslashes make these ordinary characters in the expected text.
const std::string spoofing_shown =
    "rear\\xe2\\x80\\xae\\xe2\\x80\\x8b\\xe2\\x80\\xa8\\xef\\xbb\\xbf\\xf3\\xa0\\x81\\x81cover";

TEST_F(probe_test, names_with_hidden_characters_are_escaped_in_table_json_and_watch) {
  start_bus();
  start_sim({"--detector", spoofing_name + ":true"});

  child &table = run_probe({"--settle", "10000"});
  // The detector was given as true, yet the last column reads false: the record's state is the
  // negation of the boolean that casd sends.
  EXPECT_TRUE(contains(table.out(), "      1  " + spoofing_shown + "  false")) << table.out();
  EXPECT_FALSE(contains(table.out(), "\u202e"));

  child &json = run_probe({"--json", "--settle", "10000"});
  EXPECT_TRUE(contains(json.out(), R"("rear\u202e\u200b\u2028\ufeff\udb40\udc41cover")"))
      << json.out();
  vtest::probe_answer a;
  // Reading the document back must give the original name, which shows that the escaping loses
  // nothing.
  ASSERT_NO_FATAL_FAILURE(vtest::parse_probe_json(json.out(), a));
  // Fatal, because the next line indexes the first record.
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].name, spoofing_name);

  // With --watch the probe runs until it is stopped, so it is started in the background and ended
  // by a signal.
  child &w =
      start("casing-probe", {probe_path, "--watch", "--interval", "20", "--settle", "10000"});
  // Waiting for the record before sending SIGINT matters: an earlier signal could end the probe
  // before it printed any name.
  EXPECT_TRUE(w.expect_out("record 1 " + spoofing_shown + ": present, state false", deadline));
  w.signal(SIGINT);
  EXPECT_EQ(w.finish(deadline), 0);
  // Checked after the exit, when the output is complete.
  EXPECT_FALSE(contains(w.out(), "\u202e"));
}

// ------------------------------------------------------------------ bounded output

class probe_bounded : public probe_test {
 protected:
  // Gives every test of this fixture a running bus and a simulator with detectors d1 to d50. The
  // base SetUp goes first, and the bus must be up before the simulator is started on it.
  void SetUp() override {
    probe_test::SetUp();
    start_bus();
    std::vector<std::string> args;
    for (int i = 1; i <= detectors; ++i)
      args.insert(args.end(), {"--detector", "d" + std::to_string(i) + ":true"});
    start_sim(args);
  }
  // Has to stay above shown_by_default, or the default output would not be cut and the truncation
  // test would prove nothing.
  static constexpr int detectors = 50;
  // Restates the probe's own limit, so it has to change along with it. The table test below also
  // spells out both numbers in its expected text.
  static constexpr int shown_by_default = 20;

  // get_detector_states: its items, truncated, and the pairs in its value.
  void detector_states(std::vector<std::string> args, int64_t &items, bool &truncated,
                       guint &pairs) {
    // The parser ends with this function and takes the JSON objects with it, so the results leave
    // as plain numbers.
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonObject *casd = nullptr, *io2d = nullptr;
    args.insert(args.begin(), {"--settle", "10000"});
    ASSERT_NO_FATAL_FAILURE(run_services(args, parser, &casd, &io2d));
    JsonObject *c = call_of(casd, "get_detector_states");
    ASSERT_TRUE(c);
    // Counts the whole reply, however few of its items are printed in the value.
    items = json_object_get_int_member(c, "items");
    truncated = json_object_get_boolean_member(c, "truncated");
    // The reply body is a tuple with a single member, the array of pairs. It is therefore written
    // as an array of length one, and the pairs are counted one level further in.
    JsonArray *reply = json_object_get_array_member(c, "value");
    ASSERT_TRUE(reply && json_array_get_length(reply) == 1);
    pairs = json_array_get_length(json_array_get_array_element(reply, 0));
  }
};

TEST_F(probe_bounded, services_print_a_count_and_the_first_items_of_a_reply) {
  int64_t items = 0;
  // Starts as the opposite of what is expected, so the check below passes only if the helper
  // really stored a value.
  bool truncated = false;
  guint pairs = 0;
  ASSERT_NO_FATAL_FAILURE(detector_states({}, items, truncated, pairs));
  EXPECT_EQ(items, detectors);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(pairs, static_cast<guint>(shown_by_default));

  // The table states the total before the cut, then shows the items in GVariant text form,
  // beginning with the first detector.
  child &table = run_probe({"--services", "--settle", "10000"});
  EXPECT_TRUE(
      contains(table.out(), "GetDetectorStates          50 items, first 20: ([('d1', true)"))
      << table.out();
}

// Exit status 2 marks a refused command line, as distinct from the 1 of a probe that ran and found
// the services not ready. No simulator is needed, and the message goes to stderr.
TEST_F(probe_test, full_without_services_is_a_usage_error) {
  start_bus();
  child &p = run_probe({"--full"});
  EXPECT_EQ(p.wait_exit(0ms), 2);
  EXPECT_TRUE(contains(p.err(), "casing-probe: --full needs --services")) << p.err();
}

// The counterpart of the default run: items is 50 in both, but here the value holds all 50 pairs
// and truncated is false. It starts as true for the same reason as above.
TEST_F(probe_bounded, services_full_prints_every_item) {
  int64_t items = 0;
  bool truncated = true;
  guint pairs = 0;
  ASSERT_NO_FATAL_FAILURE(detector_states({"--full"}, items, truncated, pairs));
  EXPECT_EQ(items, detectors);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(pairs, static_cast<guint>(detectors));
}

// ------------------------------------------------------------------ ending when asked

// A unix socket that accepts connections and never says a word: a bus that
// hangs, or something else at the bus's address. Accepted peers stay open
// until it goes.
class silent_listener {
 public:
  silent_listener(std::string path, GMainContext *ctx) : path_(std::move(path)) {
    g_autoptr(GError) error = nullptr;
    g_unlink(path_.c_str());  // a bus that died may leave its socket behind
    socket_ =
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path_.c_str());
    if (!socket_ || !g_socket_bind(socket_, address, FALSE, &error) ||
        !g_socket_listen(socket_, &error)) {
      ADD_FAILURE() << "silent listener at " << path_ << ": " << error->message;
      return;
    }
    g_socket_set_blocking(socket_, FALSE);
    source_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
    g_source_set_callback(source_, G_SOURCE_FUNC(+on_connection), this, nullptr);
    g_source_attach(source_, ctx);
  }
  ~silent_listener() {
    if (source_) g_source_destroy(source_);
    g_clear_pointer(&source_, g_source_unref);
    for (GSocket *peer : peers_) g_object_unref(peer);
    g_clear_object(&socket_);
    step_aside();
  }
  silent_listener(const silent_listener &) = delete;
  silent_listener &operator=(const silent_listener &) = delete;

  std::string address() const { return "unix:path=" + path_; }
  std::size_t accepted() const { return peers_.size(); }
  // Frees the path for a real bus; the peers accepted so far stay as they are.
  void step_aside() { g_unlink(path_.c_str()); }

 private:
  static gboolean on_connection(GSocket *socket, GIOCondition, gpointer data) noexcept {
    auto &self = *static_cast<silent_listener *>(data);
    if (GSocket *peer = g_socket_accept(socket, nullptr, nullptr)) self.peers_.push_back(peer);
    return G_SOURCE_CONTINUE;
  }

  std::string path_;
  GSocket *socket_ = nullptr;
  GSource *source_ = nullptr;
  std::vector<GSocket *> peers_;
};

// The path of a private bus's unix:path= address.
std::string socket_path(const std::string &address) {
  const std::string prefix = "unix:path=";
  EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
  return address.substr(prefix.size());
}

// What holds the probe when the signal comes.
enum class holding {
  slot_call,    // slot 5's GetDetectorStates, hung, with --timeout -1 (GIO's 25 s)
  proxy_build,  // the plugin's proxy build in the main context, its GetAll hung (25 s)
  silent_bus,   // the connection to a bus that accepts and never speaks (for ever)
};

struct signal_case {
  std::string label;
  holding held;
  std::vector<std::string> probe_args;
  int sig;
};

class probe_ends_on_a_signal : public probe_test,
                               public ::testing::WithParamInterface<signal_case> {};

// Whatever holds it, the probe ends on SIGINT and SIGTERM: a single run by
// the signal, a watch with its last line and status 0. The slot and the
// build would let go after GIO's 25 s: the probe must end well before.
TEST_P(probe_ends_on_a_signal, whatever_holds_it) {
  const signal_case &c = GetParam();
  constexpr auto before_gio_lets_go = 15s;
  std::unique_ptr<silent_listener> silent;
  child *sim = nullptr;
  std::string address;
  if (c.held == holding::silent_bus) {
    g_autofree char *dir = g_dir_make_tmp("velk-silent-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    silent = std::make_unique<silent_listener>(std::string(dir) + "/socket", ctx_);
    address = silent->address();
  } else {
    start_bus();
    address = bus_->address();
    sim = &start_sim({"--scenario", scenario("detectors.ini"), "--verbose",
                      c.held == holding::slot_call ? "--casd-mode" : "--casd-properties-mode",
                      "hang"});
  }
  std::vector<std::string> argv = {probe_path, "--timeout", "-1", "--settle", "60000"};
  argv.insert(argv.end(), c.probe_args.begin(), c.probe_args.end());
  child &p = start_child("casing-probe", argv,
                         {{"DBUS_SYSTEM_BUS_ADDRESS", address}, {"G_DEBUG", "fatal-warnings"}});
  if (sim) {
    const char *member =
        c.held == holding::slot_call ? contract::get_detector_states_method : "Properties.GetAll";
    ASSERT_TRUE(sim->expect_err(std::string("casd: ") + member + " from", deadline));
  } else {
    ASSERT_TRUE(vtest::iterate_until(
        ctx_, [&] { return silent->accepted() > 0; }, deadline));
  }
  p.signal(c.sig);
  const bool watching = c.probe_args == std::vector<std::string>{"--watch"};
  const std::optional<int> status = p.finish(before_gio_lets_go);
  ASSERT_TRUE(status) << "still running after " << strsignal(c.sig);
  if (watching) {
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(contains(p.out(), std::string("stopped by SIG") + sigabbrev_np(c.sig))) << p.out();
  } else {
    EXPECT_EQ(*status, 128 + c.sig);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, probe_ends_on_a_signal,
                         ::testing::Values(signal_case{.label = "slot_call_plain",
                                                       .held = holding::slot_call,
                                                       .probe_args = {},
                                                       .sig = SIGINT},
                                           signal_case{.label = "slot_call_json",
                                                       .held = holding::slot_call,
                                                       .probe_args = {"--json"},
                                                       .sig = SIGTERM},
                                           signal_case{.label = "slot_call_services_json",
                                                       .held = holding::slot_call,
                                                       .probe_args = {"--services", "--json"},
                                                       .sig = SIGINT},
                                           signal_case{.label = "slot_call_watch",
                                                       .held = holding::slot_call,
                                                       .probe_args = {"--watch"},
                                                       .sig = SIGTERM},
                                           signal_case{.label = "proxy_build_plain",
                                                       .held = holding::proxy_build,
                                                       .probe_args = {},
                                                       .sig = SIGTERM},
                                           signal_case{.label = "proxy_build_services_json",
                                                       .held = holding::proxy_build,
                                                       .probe_args = {"--services", "--json"},
                                                       .sig = SIGINT},
                                           signal_case{.label = "proxy_build_watch_sigint",
                                                       .held = holding::proxy_build,
                                                       .probe_args = {"--watch"},
                                                       .sig = SIGINT},
                                           signal_case{.label = "proxy_build_watch_sigterm",
                                                       .held = holding::proxy_build,
                                                       .probe_args = {"--watch"},
                                                       .sig = SIGTERM},
                                           signal_case{.label = "silent_bus_json",
                                                       .held = holding::silent_bus,
                                                       .probe_args = {"--json"},
                                                       .sig = SIGINT},
                                           signal_case{.label = "silent_bus_watch_sigint",
                                                       .held = holding::silent_bus,
                                                       .probe_args = {"--watch"},
                                                       .sig = SIGINT},
                                           signal_case{.label = "silent_bus_watch_sigterm",
                                                       .held = holding::silent_bus,
                                                       .probe_args = {"--watch"},
                                                       .sig = SIGTERM}),
                         vtest::case_label());

// The watch's bus dies, and something at its address accepts the watch's
// test connection and never answers it: SIGINT still ends the watch.
TEST_F(probe_test, watch_ends_on_a_signal_while_its_lost_bus_never_speaks) {
  start_bus();
  start_sim({"--scenario", scenario("detectors.ini")});
  child &w =
      start("casing-probe", {probe_path, "--watch", "--interval", "20", "--settle", "10000"});
  ASSERT_TRUE(w.expect_out("record 2 rear-cover: present", deadline));
  bus_->stop();
  ASSERT_TRUE(w.expect_out("system bus connection lost", deadline));
  silent_listener silent(socket_path(bus_->address()), ctx_);
  ASSERT_TRUE(vtest::iterate_until(
      ctx_, [&] { return silent.accepted() > 0; }, deadline));
  w.signal(SIGINT);
  EXPECT_TRUE(w.expect_out("stopped by SIGINT", deadline));
  EXPECT_EQ(w.finish(deadline), 0);
}

// A test connection that something accepted and never answers is given up,
// and the watch tries again: it finds the bus that came back meanwhile.
TEST_F(probe_test, watch_tries_again_past_a_test_connection_that_is_never_answered) {
  start_bus();
  start_sim({"--scenario", scenario("detectors.ini")});
  child &w =
      start("casing-probe", {probe_path, "--watch", "--interval", "20", "--settle", "10000"});
  ASSERT_TRUE(w.expect_out("record 2 rear-cover: present", deadline));
  bus_->stop();
  ASSERT_TRUE(w.expect_out("system bus connection lost", deadline));
  silent_listener silent(socket_path(bus_->address()), ctx_);
  ASSERT_TRUE(vtest::iterate_until(
      ctx_, [&] { return silent.accepted() > 0; }, deadline));
  // The accepted connection stays open, unanswered, while a bus takes the
  // address again.
  silent.step_aside();
  bus_->start();
  start_sim({"--scenario", scenario("detectors.ini")});
  EXPECT_TRUE(w.expect_out("system bus back: plugin attached again", deadline)) << w.transcript();
  EXPECT_TRUE(w.expect_out("record 2 rear-cover: new, state false", deadline)) << w.transcript();
  w.signal(SIGTERM);
  EXPECT_TRUE(w.expect_out("stopped by SIGTERM", deadline));
  EXPECT_EQ(w.finish(deadline), 0);
}

// ------------------------------------------------------------------ output that cannot be written

// Where stdout goes: a device that is always full, or a pipe whose reader
// has closed it before the probe writes (a FIFO opened for both, then for
// writing, then closed for reading: no race with a reader that ends).
enum class sink { full_device, closed_pipe };

std::string shell_with_stdout(sink where) {
  if (where == sink::full_device) return R"(exec "$0" "$@" >/dev/full)";
  return R"(d=$(mktemp -d) && mkfifo "$d/p" && exec 3<>"$d/p" 4>"$d/p" 3<&- && rm -r "$d" &&)"
         R"( exec "$0" "$@" >&4 4>&-)";
}

struct output_case {
  std::string label;
  std::vector<std::string> probe_args;
  sink where;
};

class probe_output_fails : public probe_test, public ::testing::WithParamInterface<output_case> {};

// A write that fails, at once or when stdout is flushed at the end, ends the
// probe with status 3 and one line on stderr that says why.
TEST_P(probe_output_fails, ends_with_status_3_and_says_why) {
  const output_case &c = GetParam();
  start_bus();
  start_sim({"--scenario", scenario("detectors.ini")});
  std::vector<std::string> argv = {"/bin/sh",  "-c",       shell_with_stdout(c.where),
                                   probe_path, "--settle", "10000"};
  argv.insert(argv.end(), c.probe_args.begin(), c.probe_args.end());
  child &p = start("casing-probe", argv, {{"LC_ALL", "C"}});
  ASSERT_TRUE(p.finish(deadline)) << "the probe did not end";
  EXPECT_EQ(p.wait_exit(0ms), 3);
  const std::string why = g_strerror(c.where == sink::full_device ? ENOSPC : EPIPE);
  EXPECT_EQ(p.err(), "casing-probe: cannot write to stdout: " + why);
}

INSTANTIATE_TEST_SUITE_P(
    cases, probe_output_fails,
    ::testing::Values(
        output_case{.label = "plain_full", .probe_args = {}, .where = sink::full_device},
        output_case{.label = "plain_closed_pipe", .probe_args = {}, .where = sink::closed_pipe},
        output_case{.label = "json_full", .probe_args = {"--json"}, .where = sink::full_device},
        output_case{
            .label = "json_closed_pipe", .probe_args = {"--json"}, .where = sink::closed_pipe},
        output_case{.label = "services_json_full",
                    .probe_args = {"--services", "--json"},
                    .where = sink::full_device},
        output_case{.label = "services_json_closed_pipe",
                    .probe_args = {"--services", "--json"},
                    .where = sink::closed_pipe},
        output_case{.label = "watch_full", .probe_args = {"--watch"}, .where = sink::full_device},
        output_case{
            .label = "watch_closed_pipe", .probe_args = {"--watch"}, .where = sink::closed_pipe},
        output_case{
            .label = "version_full", .probe_args = {"--version"}, .where = sink::full_device}),
    vtest::case_label());

// `casing-probe --watch | head -n 1`: head takes its line and goes, the
// watch has nothing new to write, and ends all the same.
TEST_F(probe_test, watch_ends_once_its_reader_has_gone) {
  start_bus();
  start_sim({"--scenario", scenario("detectors.ini")});
  child &pipeline =
      start("casing-probe | head -n 1",
            {"/bin/sh", "-c", R"({ "$0" "$@"; echo "probe exit $?" >&2; } | head -n 1)", probe_path,
             "--watch", "--settle", "10000"},
            {{"LC_ALL", "C"}});
  ASSERT_TRUE(pipeline.finish(deadline)) << "the watch outlived its reader";
  EXPECT_EQ(pipeline.out_lines().size(), 1u) << pipeline.out();
  EXPECT_EQ(pipeline.err(), "casing-probe: cannot write to stdout: " +
                                std::string(g_strerror(EPIPE)) + "\nprobe exit 3");
}

}  // namespace
