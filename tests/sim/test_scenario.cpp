// SPDX-License-Identifier: MIT
// casing-sim's scenario parsers: the pieces as options and commands write
// them, and whole scenario files.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"
#include "scenario_file.h"

namespace {

using namespace casing_sim;

// A piece of a scenario, parsed and printed back.
enum class piece { detector_option, port_option, labels, count, delay };

// One row of the table below. A row sets either parsed or error: the test takes an empty error to
// mean that the input must be accepted, so a row that sets neither expects acceptance and an empty
// text printed back.
struct piece_case {
  // Becomes the last part of the test's name, so googletest needs it to be unique in the table and
  // made of letters, digits and underscores.
  const char *name;
  piece what;
  std::string input;
  std::string parsed = {};  // printed back, when it is taken
  std::string error = {};   // a part of the message, when it is refused
};

// Runs the parser that what selects and prints its result back, so that one table can cover
// parsers with different result types. The parser's message goes to p, empty when the input was
// taken. The text is made even after a refusal, when it means nothing; callers look at p first.
std::string parse(piece what, const std::string &input, problem &p) {
  // No default label, so a compiler that checks switches over enums can point out a piece added
  // without a case here.
  switch (what) {
    case piece::detector_option: {
      sim::detector d;
      p = parse_detector_option(input, d);
      return pair_text(d.name, d.value);
    }
    case piece::port_option: {
      sim::port port;
      p = parse_port_option(input, port);
      return port_text(port);
    }
    case piece::labels: {
      std::vector<sim::label> labels;
      // The limit of -1 splits at every space: "x:1 y:0" gives two items, two spaces in a row
      // would give an empty item between them, and an empty input gives no items at all.
      g_auto(GStrv) items = g_strsplit(input.c_str(), " ", -1);
      // g_strv_length leaves out the closing NULL, so the range ends at the last real item. The
      // strings belong to items, which frees them when this case's block ends.
      p = parse_labels({items, items + g_strv_length(items)}, labels);
      std::string out;
      // The parentheses matter. Without them the + would bind to the " " branch alone, the first
      // label would add "" and out, still empty, would stay so for every label after it.
      for (const auto &l : labels) out += (out.empty() ? "" : " ") + pair_text(l.text, l.value);
      return out;
    }
    case piece::count: {
      count_conf c;
      p = parse_count(input, c);
      return count_text(c);
    }
    case piece::delay: {
      // Set before the call, so that printing it after a refusal never reads an uninitialised
      // value.
      unsigned ms = 0;
      p = parse_delay(input, ms);
      return std::to_string(ms);
    }
  }
  // Reached only by a value outside the enumerators; each case above returns by itself.
  return {};
}

// inner inside n pairs of open and close.
std::string nested(const std::string &open, const std::string &inner, const std::string &close,
                   int n) {
  // With "(", "1", ",)" and 2 this gives "((1,),)": the comma belongs to close because GVariant
  // text needs it to tell a tuple of one from plain parentheses. An n of 0 gives inner alone.
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// A tuple of n int32 ones, whose signature is n + 2 characters long.
std::string ones(int n, const std::string &separator) {
  // The first one is written here and the loop adds the other n - 1: ones(3, ",") is "(1,1,1)", of
  // type (iii), 5 characters. Use it with n of 2 or more, since "(1)" lacks the comma that a tuple
  // of one needs.
  std::string out = "(1";
  for (int i = 1; i < n; ++i) out += separator + "1";
  return out + ")";
}

// Expected texts are in the printer's spelling, not the input's: "a:b:0" is split at its last
// colon and comes back as "a:b:false", and the 253 ones go in separated by "," but come back with
// ", ". Limits are tested in pairs, the last value taken and the first refused: 253 ones make a
// signature of 255 characters, 254 make 256. Bytes that are not UTF-8 appear in messages as octal
// escapes, so \xff is expected as \377.
const piece_case piece_cases[] = {
    {.name = "detector", .what = piece::detector_option, .input = "lid:true", .parsed = "lid:true"},
    {.name = "detector_with_colons",
     .what = piece::detector_option,
     .input = "a:b:0",
     .parsed = "a:b:false"},
    {.name = "detector_without_value",
     .what = piece::detector_option,
     .input = "lid",
     .error = "'lid' is not NAME:BOOL"},
    {.name = "detector_without_name",
     .what = piece::detector_option,
     .input = ":true",
     .error = "is not NAME:BOOL"},
    {.name = "detector_bad_bool",
     .what = piece::detector_option,
     .input = "lid:maybe",
     .error = "'maybe' is not a boolean"},
    // The bus carries UTF-8 only; GLib refuses any other name with a critical.
    {.name = "detector_not_utf8",
     .what = piece::detector_option,
     .input = "\xff\xfe:true",
     .error = "'\\377\\376:true' is not valid UTF-8"},
    {.name = "port_not_utf8",
     .what = piece::port_option,
     .input = "DI\xff:true",
     .error = "is not valid UTF-8"},
    {.name = "port_without_flag",
     .what = piece::port_option,
     .input = "DI1",
     .error = "'DI1' is not NAME:FLAG[,LABEL:BOOL...]"},
    {.name = "port",
     .what = piece::port_option,
     .input = "DI1:false,casing:true,alarm:false",
     .parsed = "DI1 false casing:true alarm:false"},
    {.name = "port_bad_label",
     .what = piece::port_option,
     .input = "DI1:true,casing",
     .error = "label 'casing' is not NAME:BOOL"},
    {.name = "labels", .what = piece::labels, .input = "x:1 y:0", .parsed = "x:true y:false"},
    {.name = "labels_bad", .what = piece::labels, .input = "x:1 y", .error = "label 'y'"},
    {.name = "labels_not_utf8",
     .what = piece::labels,
     .input = "x:1 ca\xffsing:true",
     .error = "label 'ca\\377sing:true' is not valid UTF-8"},
    {.name = "count_follow", .what = piece::count, .input = "follow", .parsed = "follow"},
    {.name = "count_none", .what = piece::count, .input = "none", .parsed = "none"},
    {.name = "count_int32", .what = piece::count, .input = "-3", .parsed = "-3"},
    {.name = "count_other_type", .what = piece::count, .input = "uint32 3", .parsed = "uint32 3"},
    {.name = "count_string", .what = piece::count, .input = "'three'", .parsed = "'three'"},
    {.name = "count_bad",
     .what = piece::count,
     .input = "three",
     .error = "'three' is not follow, none, an int32 or a GVariant value"},
    // What D-Bus cannot carry is refused here: GIO would fail to send it
    // (every Get and GetAll then unanswered) or the bus would drop casd.
    {.name = "count_maybe",
     .what = piece::count,
     .input = "just 5",
     .error = "'just 5' cannot go on the bus: its type mi holds a maybe"},
    {.name = "count_maybe_in_a_variant",
     .what = piece::count,
     .input = "[<'a'>, <just 5>]",
     .error = "holds a maybe"},
    {.name = "count_empty_maybe_array",
     .what = piece::count,
     .input = "@ami []",
     .error = "holds a maybe"},
    {.name = "count_empty_tuple", .what = piece::count, .input = "()", .error = "an empty tuple"},
    {.name = "count_bare_dict_entry",
     .what = piece::count,
     .input = "{1, 2}",
     .error = "a dict entry outside an array"},
    {.name = "count_dict", .what = piece::count, .input = "{1: 2}", .parsed = "{1: 2}"},
    {.name = "count_handle", .what = piece::count, .input = "handle 0", .parsed = "handle 0"},
    {.name = "count_32_arrays",
     .what = piece::count,
     .input = nested("[", "1", "]", 32),
     .parsed = nested("[", "1", "]", 32)},
    {.name = "count_33_arrays",
     .what = piece::count,
     .input = nested("[", "1", "]", 33),
     .error = "more than 32 nested arrays"},
    {.name = "count_33_tuples",
     .what = piece::count,
     .input = nested("(", "1", ",)", 33),
     .error = "more than 32 nested tuples"},
    // GetAll's a{sv} holds three levels of the 64: 61 variants fit, 62 do not.
    {.name = "count_61_variants",
     .what = piece::count,
     .input = nested("<", "1", ">", 61),
     .parsed = nested("<", "1", ">", 61)},
    {.name = "count_62_variants",
     .what = piece::count,
     .input = nested("<", "1", ">", 62),
     .error = "more than 64 containers deep"},
    {.name = "count_signature_of_255",
     .what = piece::count,
     .input = ones(253, ","),
     .parsed = ones(253, ", ")},
    {.name = "count_signature_of_256",
     .what = piece::count,
     .input = ones(254, ","),
     .error = "a signature longer than 255 characters"},
    {.name = "delay", .what = piece::delay, .input = "250", .parsed = "250"},
    {.name = "delay_limit", .what = piece::delay, .input = "3600000", .parsed = "3600000"},
    {.name = "delay_over_limit", .what = piece::delay, .input = "3600001", .error = "delay"},
    {.name = "delay_negative", .what = piece::delay, .input = "-5", .error = "delay '-5'"},
};

// Adds nothing to the googletest base; it ties the parameter type to a suite name that TEST_P and
// the instantiation share.
class pieces : public ::testing::TestWithParam<piece_case> {};

TEST_P(pieces, are_taken_or_refused) {
  const piece_case &c = GetParam();
  // An empty problem means success; anything else is the message for the user.
  problem p;
  // A statement of its own, because parse fills p: the checks below may read p only after it has
  // returned.
  const std::string parsed = parse(c.what, c.input, p);
  if (c.error.empty()) {
    // EXPECT, not ASSERT, so that a failing row shows both the unexpected message and what was
    // parsed.
    EXPECT_EQ(p, "");
    EXPECT_EQ(parsed, c.parsed);
  } else {
    // Looks for a part only, so the rest of the wording may change freely. An input taken by
    // mistake fails here too: p is then empty and no error text can be found in it.
    EXPECT_NE(p.find(c.error), std::string::npos) << "message: " << p;
  }
}

// The last argument names each test after its row instead of its index, so a failure or a filter
// keeps pointing at the same row when others are inserted before it.
INSTANTIATE_TEST_SUITE_P(cases, pieces, ::testing::ValuesIn(piece_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Like piece_case, but for a whole file: an empty error again means that the text must be
// accepted.
struct file_case {
  const char *name;
  std::string text;
  // Since a part is enough, a row can check one group and ignore the rest; the services row gives
  // [casd] and [io2d] but compares only [casd].
  std::string shown = {};  // a part of the scenario printed back, when it is taken
  std::string error = {};  // a part of the message, when it is refused
};

const file_case file_cases[] = {
    {.name = "empty", .text = "", .shown = "[casd]\npresent=true\nmode=normal\ndelay=0\n"},
    {.name = "detectors_in_order",
     .text = "[detector b]\nvalue=true\n[detector a]\nvalue=false\n",
     .shown = "[detector b]\nvalue=true\n\n[detector a]\nvalue=false\n"},
    {.name = "port_with_labels",
     .text = "[port DI1]\nnumber=1\nflag=false\nlabels=casing:true; alarm:false\n",
     .shown = "[port DI1]\nflag=false\nnumber=1\nlabels=casing:true;alarm:false;\n"},
    {.name = "services",
     .text = "[casd]\npresent=false\nmode=wrong-type\ndelay=20\nnum-detectors=uint32 3\n"
             "properties-mode=hang\n[io2d]\nmode=hang\nleading=-1\n",
     .shown = "[casd]\npresent=false\nmode=wrong-type\ndelay=20\nnum-detectors=uint32 3\n"
              "properties-mode=hang\n"},
    {.name = "syntax", .text = "[casd]\nthis is no key\n", .error = "f.ini:2:"},
    {.name = "key_before_group", .text = "present=true\n", .error = "f.ini:1:"},
    {.name = "bad_mode",
     .text = "[casd]\n\nmode=sometimes\n",
     .error = "f.ini:3: [casd] mode: 'sometimes' is not a mode"},
    {.name = "unknown_key",
     .text = "[io2d]\ncolour=blue\n",
     .error = "f.ini:2: [io2d] colour: unknown key"},
    {.name = "unknown_group",
     .text = "[gadget x]\n",
     .error = "f.ini:1: [gadget x]: unknown group"},
    {.name = "bad_label",
     .text = "[port P]\nlabels=casing:true;oops\n",
     .error = "f.ini:2: [port P] labels: label 'oops' is not NAME:BOOL"},
    {.name = "bad_count",
     .text = "[casd]\nnum-detectors=three\n",
     .error = "f.ini:2: [casd] num-detectors: 'three'"},
    {.name = "bad_number",
     .text = "[port P]\nnumber=x\n",
     .error = "f.ini:2: [port P] number: 'x'"},
    {.name = "delay_over_limit",
     .text = "[io2d]\ndelay=3600001\n",
     .error = "f.ini:2: [io2d] delay"},
    {.name = "group_not_utf8",
     .text = "[casd]\n[detector \xff\xfe]\nvalue=true\n",
     .error = "f.ini:2: '[detector \\377\\376]' is not valid UTF-8"},
    {.name = "label_not_utf8",
     .text = "[port P]\nlabels=\xff:true\n",
     .error = "f.ini:2: 'labels=\\377:true' is not valid UTF-8"},
    {.name = "key_given_twice",
     .text = "[casd]\nmode=error\nmode = hang\n",
     .error = "f.ini:3: [casd] mode: given twice (first on line 2)"},
    {.name = "group_given_twice",
     .text = "[detector a]\nvalue=true\n\n[detector a]\nvalue=false\n",
     .error = "f.ini:4: [detector a]: given twice (first on line 1)"},
    {.name = "detector_without_value",
     .text = "[casd]\n[detector a]\n",
     .error = "f.ini:2: [detector a]: no value"},
    {.name = "count_the_bus_cannot_carry",
     .text = "[casd]\nnum-detectors=just 5\n",
     .error = "f.ini:2: [casd] num-detectors: 'just 5' cannot go on the bus"},
    // A group name cannot hold "[", "]" or a control character: escapes.
    {.name = "name_escaped",
     .text = "[detector a\\x5db\\\\c]\nvalue=true\n[port \\x01]\nflag=true\n",
     .shown = "[detector a\\x5db\\\\c]\nvalue=true\n\n[port \\x01]\nflag=true\n"},
    {.name = "name_raw_bracket",
     .text = "[casd]\n[detector a]b]\nvalue=true\n",
     .error = "f.ini:2: "},
    {.name = "name_unknown_escape",
     .text = "[detector a\\qb]\nvalue=true\n",
     .error = "f.ini:1: [detector a\\qb]: '\\q' is not an escape of a name"},
    {.name = "name_nul",
     .text = "[port a\\x00]\nflag=true\n",
     .error = "f.ini:1: [port a\\x00]: '\\x00' is not an escape"},
    {.name = "name_not_ascii",
     .text = "[port a\\xff]\nflag=true\n",
     .error = "'\\xff' is not an escape"},
    {.name = "name_short_escape",
     .text = "[detector a\\x5]\nvalue=true\n",
     .error = "f.ini:1: [detector a\\x5]: '\\x5' is not an escape"},
    // Free text is a GKeyFile string, read with the escapes it is written with.
    {.name = "text_escapes",
     .text = "[scenario]\ndescription=C:\\\\temp\\tx\nerror-message=\\sgone\\nnow\n",
     .shown = "[scenario]\ndescription=C:\\\\temp\tx\nerror-message=\\sgone\\nnow\n"},
    {.name = "text_unknown_escape",
     .text = "[scenario]\ndescription=a\\x\n",
     .error = "f.ini:2: [scenario] description: '\\x' is not an escape"},
    {.name = "text_unknown_escape_then_a_backslash_at_the_end",
     .text = "[scenario]\n\nerror-message=a\\x\\\n",
     .error = "f.ini:3: [scenario] error-message: '\\x' is not an escape"},
    {.name = "text_ends_in_a_backslash",
     .text = "[scenario]\ndescription=a\\\\\\\n",
     .error = "f.ini:2: [scenario] description: '\\' is not an escape"},
    // A list's items are GKeyFile strings too, with "\\;" for a ';' of an item.
    {.name = "labels_escapes",
     .text = "[port P]\nlabels=case\\;lid:true;\\scasing:false\n",
     .shown = "labels=case\\;lid:true;casing:false;\n"},
    {.name = "labels_unknown_escape_then_a_backslash_at_the_end",
     .text = "[port P]\nlabels=casing:true;a\\x\\\n",
     .error = "f.ini:2: [port P] labels: '\\x' is not an escape"},
    {.name = "name_ends_in_a_backslash",
     .text = "[detector a\\]\nvalue=true\n",
     .error = "'\\' is not an escape"},
};

class files : public ::testing::TestWithParam<file_case> {};

// Accepted texts are checked through scenario_text, so these rows depend on the printer as well as
// on the parser.
TEST_P(files, are_taken_or_refused_naming_the_line) {
  const file_case &c = GetParam();
  scenario s;
  // The text is handed over directly; "f.ini" is just the name that messages must start with, as
  // in "f.ini:3: [casd] mode".
  const problem p = parse_scenario(c.text, "f.ini", s);
  if (c.error.empty()) {
    EXPECT_EQ(p, "");
    // On a mismatch the whole printed scenario is shown, since the expected part alone would not
    // tell what differs.
    EXPECT_NE(scenario_text(s).find(c.shown), std::string::npos) << scenario_text(s);
  } else {
    EXPECT_NE(p.find(c.error), std::string::npos) << "message: " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(cases, files, ::testing::ValuesIn(file_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// A name the bus carries but a group name cannot hold: printed escaped,
// read back as it was, for detectors and ports alike.
struct name_case {
  // The test's name, not the name under test, so it keeps to letters, digits and underscores while
  // served may hold anything.
  const char *name;
  std::string served;   // the name on the bus
  std::string spelled;  // in the file's group
};

// Brackets and control characters, 0x7f among them, become \x and two lowercase hex digits, so a
// tab is \x09; a backslash is doubled. That doubling keeps a served \x41 apart from an escape: it
// is spelled \\x41 and reads back as the same four characters. The control_character literal is in
// two pieces because b is a hex digit: written together, "\x01b" would be a single escape.
const name_case name_cases[] = {
    {.name = "plain", .served = "front-cover", .spelled = "front-cover"},
    {.name = "closing_bracket", .served = "a]b", .spelled = "a\\x5db"},
    {.name = "opening_bracket", .served = "[x", .spelled = "\\x5bx"},
    {.name = "control_character",
     .served = "a\x01"
               "b",
     .spelled = "a\\x01b"},
    {.name = "tab", .served = "a\tb", .spelled = "a\\x09b"},
    {.name = "terminal_escape", .served = "\x1b[31mred", .spelled = "\\x1b\\x5b31mred"},
    {.name = "delete", .served = "a\x7f", .spelled = "a\\x7f"},
    {.name = "backslash", .served = "C:\\temp", .spelled = "C:\\\\temp"},
    {.name = "escape_lookalike", .served = "\\x41", .spelled = "\\\\x41"},
    // Not ASCII: GKeyFile takes it as it is.
    {.name = "right_to_left_override", .served = "a\u202eb", .spelled = "a\u202eb"},
};

class names : public ::testing::TestWithParam<name_case> {};

// Checks the spelling as well as the round trip: a printer and parser that shared the same mistake
// would still agree with each other, but not with spelled.
TEST_P(names, are_printed_escaped_and_read_back) {
  const name_case &c = GetParam();
  scenario s;
  // Filled in directly instead of parsed, so the raw name reaches the printer without passing
  // through the parser first.
  s.detectors = {{c.served, true}};
  sim::port port;
  port.name = c.served;
  port.flag = true;
  s.ports = {port};
  const std::string text = scenario_text(s);
  // The closing bracket and the line after it are part of the search, so a name that is cut short
  // or has something extra at its end does not match.
  EXPECT_NE(text.find("[detector " + c.spelled + "]\nvalue=true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[port " + c.spelled + "]\nflag=true\n"), std::string::npos) << text;
  scenario back;
  // ASSERT, because the checks below are pointless on a scenario that was not read.
  ASSERT_EQ(parse_scenario(text, "shown.ini", back), "") << text;
  // These two sizes must hold before the [0] below, which would otherwise read past the end of an
  // empty vector. They also catch a name that was split into more than one group.
  ASSERT_EQ(back.detectors.size(), 1u);
  ASSERT_EQ(back.ports.size(), 1u);
  EXPECT_EQ(back.detectors[0].name, c.served);
  EXPECT_EQ(back.ports[0].name, c.served);
}

INSTANTIATE_TEST_SUITE_P(cases, names, ::testing::ValuesIn(name_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Free text as --error-message or a file gives it: printed, then read back as
// it was.
struct text_case {
  const char *name;
  std::string text;
};

// Each text holds something the file format could lose or change: a raw line break would end the
// value, and GKeyFile drops blanks right after the "=", so those need escapes. escape_lookalike is
// really a backslash, x41, a backslash and n, and must not turn into a line break.
const text_case text_cases[] = {
    {.name = "plain", .text = "Simulated failure"},
    {.name = "backslash", .text = "C:\\temp"},
    {.name = "escape_lookalike", .text = "\\x41\\n"},
    {.name = "line_break", .text = "two\nlines\r\n"},
    {.name = "tabs", .text = "\ta\tb\t"},
    {.name = "spaces_around", .text = "  both ends  "},
    {.name = "control_character", .text = "a\x01z\x7f"},
    {.name = "empty", .text = ""},
};

class texts : public ::testing::TestWithParam<text_case> {};

TEST_P(texts, are_printed_and_read_back_unchanged) {
  scenario s;
  // The same text goes through both free-text keys, so an escape handled in only one of them is
  // noticed.
  s.description = GetParam().text;
  s.error_message = GetParam().text;
  const std::string text = scenario_text(s);
  scenario back;
  ASSERT_EQ(parse_scenario(text, "shown.ini", back), "") << text;
  EXPECT_EQ(back.description, s.description) << text;
  EXPECT_EQ(back.error_message, s.error_message) << text;
  // Printing what was read must give the very same text, which also covers the parts of the
  // scenario that the two checks above do not compare.
  EXPECT_EQ(scenario_text(back), text);
}

INSTANTIATE_TEST_SUITE_P(cases, texts, ::testing::ValuesIn(text_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// What show prints, load takes back unchanged.
TEST(scenario_files, shipped_ones_read_back_as_they_are_printed) {
  // The ASSERTs in the loop end the whole test, so after a file that cannot be read or parsed the
  // later ones are not tried.
  for (const char *name : {"detectors.ini", "fallback.ini", "casd-failing.ini"}) {
    // VELK_SIM_SCENARIOS is a string macro naming the folder; making it a std::string first lets +
    // join the parts.
    const std::string path = std::string(VELK_SIM_SCENARIOS) + "/" + name;
    // Declared inside the loop so that each file starts from fresh scenarios and nothing carries
    // over from the one before.
    scenario first, second;
    ASSERT_EQ(read_scenario_file(path, first), "") << name;
    const std::string text = scenario_text(first);
    ASSERT_EQ(parse_scenario(text, name, second), "") << text;
    // The scenarios are compared by their printed form, so a value that scenario_text does not
    // print would go unnoticed here.
    EXPECT_EQ(scenario_text(second), text);
    // Keeps the round trip from passing on next to nothing: each file must give at least one
    // detector or one port, though not necessarily both.
    EXPECT_FALSE(first.detectors.empty() && first.ports.empty()) << name;
  }
}

}  // namespace
