// SPDX-License-Identifier: MIT
// casing-sim as a user runs it: a process on a private bus of its own, fed
// on standard input, stopped by signals, running a command on its bus.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "contract.h"
#include "programs.h"

namespace {

// What one finished run left behind. A status still at -1 means that the process did not end in
// time, which matches no status expected here.
struct result {
  int status = -1;  // the exit status, 128+N if signal N ended it
  std::string out, err;
};

// A variable of casing-sim's environment, changed from the test's.
using env_change = vtest::env_change;

// The program's path goes first, as argv[0]; args holds only what follows it.
std::vector<std::string> sim_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {vtest::sim_path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs casing-sim to its end with input on its stdin; both streams byte for
// byte.
result run(const std::vector<std::string> &args, const std::string &input = "",
           const std::vector<env_change> &env = {}) {
  // Declared before the child, so that it is destroyed after the child that was given its context.
  vtest::thread_context ctx;
  vtest::child sim("casing-sim", sim_argv(args), env, ctx.get());
  if (!input.empty()) sim.write(input);
  // Closing stdin gives casing-sim its end of input. A run that is to end by itself needs
  // --exit-on-eof, a "quit" line, a command after "--" or arguments that make it stop; otherwise
  // finish waits until the deadline.
  sim.close_stdin();
  const std::optional<int> status = sim.finish(vtest::deadline);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
  // one.
  EXPECT_TRUE(status) << "casing-sim did not end\n" << sim.transcript();
  return {.status = status.value_or(-1), .out = sim.out_text(), .err = sim.err_text()};
}

// The private bus's folder, from the ready line "... bus=unix:path=DIR/socket".
std::string bus_folder(const std::string &out) {
  // "bus=unix:path=/tmp/x/socket" gives "/tmp/x". If either marker is missing the result is empty,
  // which callers must rule out first: a check that the folder is gone would otherwise pass
  // without having looked at one.
  const auto at = out.find("bus=unix:path=");
  if (at == std::string::npos) return {};
  const auto start = at + std::strlen("bus=unix:path=");
  const auto end = out.find("/socket", start);
  return end == std::string::npos ? std::string() : out.substr(start, end - start);
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is in
// "aaa" twice.
unsigned count(const std::string &text, const std::string &part) {
  unsigned n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first three lines each carry a byte that is not UTF-8, in a detector name, a port name and a
// port's label. The valid fourth line shows that the input is still read after them.
TEST(casing_sim, refuses_names_that_are_not_utf8_and_goes_on) {
  const result r = run({"--private-bus"},
                       "detector \xff\xfe true\n"
                       "port \xff true\n"
                       "port P true ca\xffsing:true\n"
                       "detector lid true\n"
                       "quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "not valid UTF-8; nothing changed"), 3u) << r.err;
  // Bad bytes are shown in octal, which keeps the message itself valid text: 0xff is \377 and 0xfe
  // is \376.
  EXPECT_NE(r.err.find("stdin:1: detector \\377\\376 true:"), std::string::npos) << r.err;
  // The count of 1 also shows that the refused detector was not added.
  EXPECT_NE(r.out.find("ok detector lid true (1 detector)"), std::string::npos) << r.out;
  const std::string folder = bus_folder(r.out);
  ASSERT_FALSE(folder.empty()) << r.out;
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS)) << folder;
}

TEST(casing_sim, refuses_a_scenario_file_with_a_name_that_is_not_utf8) {
  g_autoptr(GError) error = nullptr;
  g_autofree char *path = nullptr;
  const int fd = g_file_open_tmp("velk-casing-sim-XXXXXX.ini", &path, &error);
  ASSERT_GE(fd, 0) << error->message;
  // Only the unique name is needed; g_file_set_contents writes to the path, not to this
  // descriptor.
  close(fd);
  ASSERT_TRUE(g_file_set_contents(path, "[port DI\xff]\nflag=true\n", -1, &error));
  const result r = run({"--private-bus", "--scenario", path});
  // Removed before the checks, so that no outcome of theirs leaves the file behind. The child has
  // read it by then, as run returns after its end.
  g_remove(path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(std::string(path) + ":1: '[port DI\\377]' is not valid UTF-8"),
            std::string::npos)
      << r.err;
}

// The parameter is the number of the signal to send.
class stopped_by : public ::testing::TestWithParam<int> {};

// Each signal ends the services and takes the private bus's folder away.
TEST_P(stopped_by, signal_and_cleans_up) {
  vtest::thread_context ctx;
  vtest::child sim("casing-sim", sim_argv({"--private-bus"}), {}, ctx.get());
  // The signal must wait for the ready line: sent earlier, it could arrive before there is a bus
  // folder to clean up, and the line is also where the folder's name comes from.
  const std::optional<std::string> ready = sim.expect_out("ready ", vtest::deadline);
  ASSERT_TRUE(ready) << sim.transcript();
  const std::string folder = bus_folder(*ready);
  // Proves that the folder existed, so that its absence at the end means it was removed. An empty
  // name from bus_folder fails here as well.
  ASSERT_TRUE(g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) << *ready;
  sim.signal(GetParam());
  // Status 0 means that casing-sim handled the signal and ended in order; if the signal itself had
  // killed it, the status would be 128 plus its number.
  EXPECT_EQ(sim.wait_exit(vtest::deadline), 0) << sim.transcript();
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS)) << folder;
}

// sigabbrev_np is a GNU extension that gives the name without its prefix, "HUP" for SIGHUP. The
// lower-case result becomes the end of the test's name.
INSTANTIATE_TEST_SUITE_P(cases, stopped_by, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const auto &i) {
                           // "sighup", "sigint", "sigterm"
                           std::string name = std::string("sig") + sigabbrev_np(i.param);
                           for (char &c : name) c = g_ascii_tolower(c);
                           return name;
                         });

// One command line and what must come of it. out and err are parts to be found in the streams, not
// whole texts; a case that leaves one out checks nothing about that stream, as an empty string is
// found in any text.
struct option_case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in its table. The same goes for the other case tables.
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out = {};
  std::string err = {};
  std::vector<env_change> env = {};
};

// Status 2 stands for a command line that is refused, 1 for a start that fails although the
// options are well formed, as with no dbus-daemon in PATH. delay_at_limit needs --exit-on-eof
// because its options are accepted: the services start and would otherwise go on running.
const option_case option_cases[] = {
    {.name = "version",
     .args = {"--version"},
     .status = 0,
     .out = std::string("casing-sim ") + VELK_VERSION + "\n"},
    // One limit for delays, on the command line as in files and on stdin.
    {.name = "delay_at_limit",
     .args = {"--private-bus", "--exit-on-eof", "--delay", "3600000"},
     .status = 0,
     .out = "ready"},
    {.name = "delay_over_limit",
     .args = {"--private-bus", "--delay", "2147483647"},
     .status = 2,
     .err = "--delay must be 0 to 3600000"},
    {.name = "port_syntax",
     .args = {"--port", "DI1"},
     .status = 2,
     .err = "--port: 'DI1' is not NAME:FLAG[,LABEL:BOOL...]"},
    // Said, not a GLib error and a trap from the bus's start.
    {.name = "private_bus_without_dbus_daemon",
     .args = {"--private-bus=system"},
     .status = 1,
     .err = "casing-sim: --private-bus: no dbus-daemon in PATH\n",
     .env = {{"PATH", "/nonexistent"}}},
    {.name = "private_bus_of_an_unknown_kind",
     .args = {"--private-bus=closed"},
     .status = 2,
     .err = "casing-sim: --private-bus is open or system, not 'closed'\nTry 'casing-sim --help'."},
    {.name = "help_says_what_is_served",
     .args = {"--help"},
     .status = 0,
     .out = "With no scenario and no options, casing-sim owns both names"},
};

class options : public ::testing::TestWithParam<option_case> {};

TEST_P(options, are_taken_or_refused) {
  const option_case &c = GetParam();
  // With no input, stdin is closed at once, so an accepted command line with --exit-on-eof ends
  // right after it is ready.
  const result r = run(c.args, "", c.env);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, options, ::testing::ValuesIn(option_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Input that must be served and shown, or refused with a message, the same
// way from options, a scenario file and stdin. GLib criticals are fatal
// here (G_DEBUG), so a name GKeyFile cannot hold would end the run.
struct input_case {
  // Ends up in the test's name; the rest describes one run. Each text in out and err must appear
  // somewhere in its stream, but their order is not checked.
  const char *name;
  std::vector<std::string> args;  // after --private-bus --exit-on-eof
  std::string file = {};          // if given, passed with --scenario
  std::string input = {};
  int status = 0;
  std::vector<std::string> out = {};
  std::vector<std::string> err = {};
};

// Names are given raw in options and on stdin, but escaped in files and in the output. A "]" would
// end a group header early, so it is written as its code: "a]b" becomes "a\x5db", and "[x" becomes
// "\x5bx". A backslash is doubled, so C:\d is shown as C:\\d. The count cases use GVariant texts
// that parse but have types D-Bus lacks: a maybe, an empty tuple and a dict entry outside an
// array. In the stdin case the final "num-detectors=follow" shows that none of the three refused
// values was kept.
const input_case input_cases[] = {
    {.name = "names_from_options",
     .args = {"--detector", "a]b:true", "--port", "[x:false", "--detector", "c\x01:true"},
     .input = "show\n",
     .out = {"[detector a\\x5db]\nvalue=true\n", "[port \\x5bx]\nflag=false\n",
             "[detector c\\x01]\nvalue=true\n"}},
    {.name = "names_from_stdin",
     .args = {},
     .input = "detector 'a]b' true\nport '[x' true\nport 'c\x01' false\nremove-detector 'a]b'\n"
              "detector 'C:\\d' false\nshow\n",
     .out = {"ok detector a\\x5db true (1 detector)\n", "ok port \\x5bx true (1 port)\n",
             "ok remove-detector a\\x5db (0 detectors)\n", "[port \\x5bx]\nflag=true\n",
             "[port c\\x01]\nflag=false\n", "[detector C:\\\\d]\nvalue=false\n"}},
    {.name = "names_from_a_file",
     .args = {},
     .file = "[detector a\\x5db]\nvalue=true\n[port \\x5bx]\nflag=true\n",
     .input = "show\n",
     .out = {"[detector a\\x5db]\nvalue=true\n", "[port \\x5bx]\nflag=true\n"}},
    {.name = "name_with_a_bad_escape_in_a_file",
     .args = {},
     .file = "[detector a\\q]\nvalue=true\n",
     .status = 1,
     .err = {":1: [detector a\\q]: '\\q' is not an escape of a name"}},
    {.name = "count_from_options_the_bus_cannot_carry",
     .args = {"--num-detectors", "just 5"},
     .status = 2,
     .err = {"casing-sim: --num-detectors: 'just 5' cannot go on the bus: its type mi holds a "
             "maybe\n"}},
    {.name = "count_from_a_file_the_bus_cannot_carry",
     .args = {},
     .file = "[casd]\nnum-detectors=()\n",
     .status = 1,
     .err = {"[casd] num-detectors: '()' cannot go on the bus: its type () holds an empty tuple"}},
    {.name = "count_from_stdin_the_bus_cannot_carry",
     .args = {},
     .input = "num-detectors \"just 5\"\nnum-detectors {1, 2}\nnum-detectors @mi 5\nshow\n",
     .out = {"num-detectors=follow\n"},
     .err = {"stdin:1: num-detectors \"just 5\": 'just 5' cannot go on the bus",
             "stdin:2: num-detectors {1, 2}: '{1, 2}' cannot go on the bus: its type {ii} holds a "
             "dict entry outside an array; nothing changed",
             "stdin:3: num-detectors @mi 5: '@mi 5' cannot go on the bus"}},
};

class input : public ::testing::TestWithParam<input_case> {};

TEST_P(input, is_served_and_shown_or_refused) {
  const input_case &c = GetParam();
  // --exit-on-eof ends the run after the last input line, so the cases need no "quit".
  std::vector<std::string> args = {"--private-bus", "--exit-on-eof"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // Stays null for a case without a file, which is how the removal below knows whether there is
  // anything to delete.
  g_autofree char *path = nullptr;
  if (!c.file.empty()) {
    g_autoptr(GError) error = nullptr;
    const int fd = g_file_open_tmp("velk-casing-sim-XXXXXX.ini", &path, &error);
    ASSERT_GE(fd, 0) << error->message;
    close(fd);
    ASSERT_TRUE(g_file_set_contents(path, c.file.c_str(), -1, &error)) << error->message;
    args.insert(args.end(), {"--scenario", path});
  }
  const result r = run(args, c.input);
  // Comes before the checks and after run, when the child no longer needs the file.
  if (path) g_remove(path);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto &text : c.out)
    EXPECT_NE(r.out.find(text), std::string::npos) << text << " not in:\n" << r.out;
  for (const auto &text : c.err)
    EXPECT_NE(r.err.find(text), std::string::npos) << text << " not in:\n" << r.err;
  // Applies to every case, also to those that expect a failure: bad input must be refused by
  // casing-sim's own message, not by a GLib critical.
  EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, input, ::testing::ValuesIn(input_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// The commands as the help shows them, and the journal in the same words.
TEST(casing_sim, commands_are_taken_as_the_help_shows_them) {
  // The three counts show how values are quoted. "uint32 3" is taken as the rest of the line,
  // 'three' keeps its quotes because they are part of a GVariant string, and the double quotes
  // around "uint32 4" are dropped before the value is parsed.
  const result r = run({"--private-bus"},
                       "help\n"
                       "num-detectors uint32 3\n"
                       "num-detectors 'three'\n"
                       "num-detectors \"uint32 4\"\n"
                       "port DI1 true\n"
                       "mode casd wrong-type\n"
                       "properties-mode error\n"
                       "journal\n"
                       "quit\n");
  EXPECT_EQ(r.status, 0);
  // Empty stderr means that no command was refused, since refusals are reported there.
  EXPECT_EQ(r.err, "");
  for (const char *line :
       {"  num-detectors VALUE ", "ok num-detectors uint32 3\n", "ok num-detectors 'three'\n",
        "ok num-detectors uint32 4\n", "ok port DI1 true (1 port)\n", "io2d: 1 port set",
        "casd: mode wrong-type, delay 0 ms", "ok properties-mode error\n",
        "casd: Properties mode error"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in:\n" << r.out;
  // The mode must be spelled with a hyphen throughout, as the user types it.
  EXPECT_EQ(r.out.find("wrong_type"), std::string::npos) << r.out;
}

// A command that casing-sim runs on its bus, and the status and output that must come through from
// it.
struct command_case {
  const char *name;
  std::string script;  // run by sh -c on the simulated bus
  int status;
  std::string out = {};
  std::vector<std::string> sim_args = {};  // before "--"
};

// casing-sim ends with the command's own status: "exit 3" gives 3, and a shell that kills itself
// with SIGTERM gives 128 + 15 = 143. In sees_the_services the shell exits with 9 if the bus
// address is not a socket path, which tells a wrong address from a failed call. The expected ":1."
// begins the unique name of the connection that owns the service, so the name must be owned by the
// time the command runs.
const command_case command_cases[] = {
    // Started once the names are owned, on the private bus.
    {.name = "sees_the_services",
     .script = "case $DBUS_SYSTEM_BUS_ADDRESS in unix:path=*) ;; *) exit 9;; esac; "
               "dbus-send --system --print-reply --dest=org.freedesktop.DBus "
               "/org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner "
               "string:" +
               std::string(velk::contract::casd.bus_name),
     .status = 0,
     .out = "string \":1."},
    {.name = "exit_status", .script = "exit 3", .status = 3},
    {.name = "signalled", .script = "kill -TERM $$", .status = 128 + SIGTERM},
    // A name that a scenario file must escape goes on the bus as it is.
    {.name = "serves_names_as_given",
     .script =
         "dbus-send --system --print-reply --dest=" + std::string(velk::contract::casd.bus_name) +
         " " + velk::contract::casd.object_path + " " + velk::contract::casd.interface_name + "." +
         velk::contract::get_detector_states_method,
     .status = 0,
     .out = "string \"a]b\"",
     .sim_args = {"--detector", "a]b:true"}},
};

class runs_a_command : public ::testing::TestWithParam<command_case> {};

TEST_P(runs_a_command, and_ends_with_it) {
  const command_case &c = GetParam();
  std::vector<std::string> args = {"--private-bus"};
  args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
  // "--" ends casing-sim's own options; what follows is the command, with the script as a single
  // argument to sh.
  args.insert(args.end(), {"--", "sh", "-c", c.script});
  // There is neither "quit" nor --exit-on-eof here: the run must end because the command does, and
  // the closed stdin must not end it before.
  const result r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  // Our own lines go to stderr, so that the command's output is its own.
  EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
  // Read from stderr, unlike in the other tests, because the ready line moves there when a command
  // runs.
  const std::string folder = bus_folder(r.err);
  ASSERT_FALSE(folder.empty()) << r.err;
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS)) << folder;
}

INSTANTIATE_TEST_SUITE_P(cases, runs_a_command, ::testing::ValuesIn(command_cases),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
