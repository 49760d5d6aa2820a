// SPDX-License-Identifier: MIT
// casing_limits: the plugin's limits, in figures. Every scenario loads the
// built plugin as a host does, on a private bus with the simulated services,
// and prints what it measured; none of it judges a figure.
//
//   casing_limits [--only=NAME,...] [--trials=N]
//                                      every scenario (N times), each run in a
//                                      process of its own with a bound, then
//                                      the table
//   casing_limits --scenario=NAME     one scenario: its figures as key-file rows
//   casing_limits --list              the scenarios
//
// Helper modes, started by the scenarios: --serve (the simulated services in
// a process of their own, so that the host's memory figures are the host's
// alone; also a flooding casd, or one with a huge GetAll) and
// --measure=KIND (one call with huge replies in a fresh host).
//
// What it measured is in docs/limits.md, beside the
// command that measures each figure. Behaviour out of the contract (slots 0
// and 1 out of order, fork, spoofed replies) is asserted by
// tests/reliability/out_of_contract_test.cpp instead.
#include <gio/gio.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract.h"
#include "limits_support.h"
#include "plugin_host.h"
#include "private_bus.h"
#include "service_data.h"
#include "sim_services.h"
#include "spawn_program.h"
#include "syslog_capture.h"
#include "system_bus.h"
#include "velk-casing.h"

namespace {

namespace contract = velk::contract;

// Exit codes: a scenario that failed or was cut short, under --strict; a
// command line it cannot take, as GLib's option parser answers.
constexpr int exit_scenario_failed = 1;
constexpr int exit_usage = 2;

using limits::format;
using limits::now_s;
using limits::report;

// ------------------------------------------------------------------ options

struct options {
  std::string plugin = VELK_CASING_PLUGIN;
  std::string scenario, only, measure, address;
  bool list = false, serve = false, flooder = false, strict = false;
  // These numbers reach only the helper modes. timeout_ms is the --timeout that the late-reply
  // measurement uses, apart from the function of the same name below, which reads a knob. A
  // watch_ms of 0 means no watching after the call, and a rate of 0 means a flood as fast as casd
  // can send.
  int detectors = 0, ports = 0, delay_ms = 0, timeout_ms = 1000, watch_ms = 0, rate = 0;
  int getall = 0, refuse_getall = 0;
  int trials = 1;  // runs of each scenario
};
// Filled by main before any mode starts and only read after that. A scenario started by run_child
// gets no more than --scenario and --plugin on its command line, so a setting that must reach a
// scenario belongs in a knob, not here.
options opts;

// The bus timeout the scenarios hand to the slots, 1000 ms unless the knob says otherwise.
int timeout_ms() {
  return static_cast<int>(limits::knob("TIMEOUT_MS", 1000));
}

// ------------------------------------------------------------------ helpers

std::string log_text(const contract::log_format &f, const char *arg) {
  // The format takes the log tag first and the argument second. The returned string is a copy made
  // before g_autofree releases the text.
  g_autofree char *text = g_strdup_printf(f.format, contract::log_tag, arg);
  return text;
}

bool logged(const std::string &text) {
  // The whole line must be equal, not just a part of it, so callers build the text with log_text
  // from the same contract format that they expect in the log.
  for (const auto &l : vtest::captured_log())
    if (l.text == text) return true;
  return false;
}

std::vector<sim::detector> detectors_of(int n) {
  std::vector<sim::detector> out;
  out.reserve(static_cast<std::size_t>(n));
  // Names are the bare numbers and every third value is true: for n = 4 the pairs are 0 true, 1
  // false, 2 false, 3 true.
  for (int i = 0; i < n; ++i) out.push_back({std::to_string(i), i % 3 == 0});
  return out;
}

// Every port is a casing port, so that every one becomes a record.
std::vector<sim::port> ports_of(int n) {
  std::vector<sim::port> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    sim::port p;
    p.name = "DI" + std::to_string(i);
    p.number = i;
    p.flag = i % 3 == 0;
    p.labels = {{"casing", true}};
    out.push_back(std::move(p));
  }
  return out;
}

// Many waits in this program test for a count of 2, which is the size of this list. serve()
// publishes the same pair for --detectors=2, so changing the number of entries means changing
// those waits too.
const std::vector<sim::detector> two_detectors = {{"front-cover", false}, {"rear-cover", true}};

gboolean keep_ticking(gpointer) noexcept {
  return G_SOURCE_CONTINUE;
}

// Iterates the host's context until done() (looked at after every
// iteration) or bound_s; the longest single iteration, in seconds, is what
// the context was kept from doing anything else.
struct iterated {
  bool met = false;
  double longest = 0;
};
iterated iterate_until(vtest::plugin_host &host, const std::function<bool()> &done,
                       double bound_s) {
  // The iteration below blocks until some source is ready. Without this 20 ms tick it could sleep
  // past the deadline, or miss a done() that turns true through another thread, because both are
  // looked at only between iterations.
  GSource *tick = g_timeout_source_new(20);
  g_source_set_callback(tick, keep_ticking, nullptr, nullptr);
  g_source_attach(tick, host.context());
  iterated r;
  const double deadline = now_s() + bound_s;
  // Tested once before iterating, so a condition that already holds returns at once with longest
  // still 0.
  r.met = done();
  // The bound is checked between iterations, so one long dispatch can overrun it. An idle
  // iteration lasts up to about 20 ms, the wait for the tick, so a longest near that figure means
  // nothing blocked, while a handler stuck for 25 s shows as 25 s.
  while (!r.met && now_s() < deadline) {
    const double t0 = now_s();
    g_main_context_iteration(host.context(), TRUE);
    r.longest = std::max(r.longest, now_s() - t0);
    r.met = done();
  }
  // Destroying takes the source off the host's context. The unref then drops the reference from
  // its creation, which attaching did not take over.
  g_source_destroy(tick);
  g_source_unref(tick);
  return r;
}

void must(bool met, const char *what) {
  // g_error ends the process abnormally, so when all scenarios are run the parent sees no clean
  // exit and adds a "(scenario failed)" row for this one.
  if (!met) g_error("casing_limits: %s did not happen in time", what);
}

int count(const casing_plugin_api &api) {
  return api.get_nr_of_items(CASING_TYPE, timeout_ms());
}

// Slot 5; the records' names, or the result code when there are none.
struct values_result {
  int result = 0;
  std::vector<std::string> names;
};
values_result get_values(const casing_plugin_api &api, int timeout) {
  casing_value *values = nullptr;
  values_result r;
  r.result = api.get_values(CASING_TYPE, &values, timeout);
  // With no records the array is left alone and only the code goes back. Otherwise the names are
  // copied first, because release ends the life of the strings they are read from.
  if (r.result > 0) {
    for (int i = 0; i < r.result; ++i) r.names.emplace_back(values[i].name);
    vtest::plugin_host::release(values, r.result);
  }
  return r;
}

std::string secs(double s) {
  // For example 0.0123 becomes "12.3 ms" and 25.004 becomes "25.00 s".
  return s < 1 ? format("%.1f ms", s * 1000) : format("%.2f s", s);
}

// --------------------------------------------------- a GetAll never answered

// A GetAll never answered: the proxy is built synchronously in the presence
// handler, in the host's context. casd's comes from the simulator's
// properties mode; io2d's from a peer of our own that owns io2d's name and
// answers nothing (the simulator steers only casd's properties).
void scenario_getall_casd() {
  vtest::system_bus bus;
  sim::services services(bus.address());
  services.set_detectors(two_detectors);
  // Set before casd takes its name, so that the very first GetAll, sent when the host sees the
  // name, already meets the hanging mode.
  services.set_properties_mode(sim::reply_mode::hang);
  services.casd_appear();
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  host.init();
  const double started = now_s();
  // The readers start before the context is first iterated, so they are already calling while the
  // presence handler runs inside iterate_until on this thread.
  limits::readers r(
      2, [&api] { return count(api); }, 10);
  const std::string appeared = log_text(contract::name_appeared, contract::casd.bus_name);
  const auto it = iterate_until(
      host, [&] { return logged(appeared); }, 60);
  must(it.met, "casd's presence handler");
  const double handled = now_s() - started;
  g_usleep(1500 * 1000);  // the readers' calls that waited for the lock end
  r.stop();
  const auto calls = r.calls();
  const auto s = limits::stats_of(calls);
  std::map<int, int> results;
  // Only calls begun after the handler was done are counted, since earlier ones may have spent
  // their time waiting for it. They show what slot 3 answers once the proxy exists but its load
  // has failed.
  for (const auto &c : calls)
    if (c.start > started + handled) ++results[c.result];
  // Results are listed in ascending order with their counts: three calls giving -1 and twelve
  // giving 0 read "-1 x3, 0 x12".
  std::string after;
  for (const auto &[result, n] : results)
    after += format("%s%d x%d", after.empty() ? "" : ", ", result, n);

  report(
      "casd never answers GetAll: the host's main context (the thread that called init) is blocked",
      format("%s in one dispatch (handler done %s after init)", secs(it.longest).c_str(),
             secs(handled).c_str()));
  report(
      format("... readers of casd (slot 3, 2 threads, timeout %d ms) wait", timeout_ms()),
      format("max %s, mean %s over %zu calls", secs(s.max).c_str(), secs(s.mean).c_str(), s.count));
  report("... slot 3 after the proxy is built (its cache empty)",
         after.empty() ? "no call" : after);
}

void scenario_getall_io2d() {
  vtest::system_bus bus;
  sim::services services(bus.address());
  services.set_detectors(two_detectors);
  services.casd_appear();
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  host.init();
  const std::string io2d_absent = log_text(contract::no_name, contract::io2d.bus_name);
  // Both must be settled before io2d appears. casd's link has to work already, so that any later
  // delay of its readers comes from io2d, and io2d's absence has to be reported, so that its name
  // then arrives as a change.
  must(host.wait_until("casd's link and io2d's first report",
                       [&] { return count(api) == 2 && logged(io2d_absent); }),
       "the links' first reports");

  limits::readers r5(
      2, [&api] { return get_values(api, timeout_ms()).result; }, 10);
  limits::staller io2d(bus.address(), contract::io2d.bus_name);
  // The clock starts just before the name is taken, so the handled time includes the bus telling
  // the host about the new owner.
  const double started = now_s();
  io2d.own();
  const std::string appeared = log_text(contract::name_appeared, contract::io2d.bus_name);
  const auto it = iterate_until(
      host, [&] { return logged(appeared); }, 60);
  must(it.met, "io2d's presence handler");
  const double handled = now_s() - started;
  r5.stop();
  const auto calls = r5.calls();
  const auto s = limits::stats_of(calls);
  int right = 0;
  // Adds one for each call that returned both records of two_detectors. A lower number than the
  // total means that some of casd's readers were disturbed by io2d.
  for (const auto &c : calls) right += c.result == 2;

  report("io2d never answers GetAll, casd fine: the host's main context is blocked",
         format("%s in one dispatch (handler done %s after io2d appeared)",
                secs(it.longest).c_str(), secs(handled).c_str()));
  report(format("... casd's readers meanwhile (slot 5, 2 threads, timeout %d ms)", timeout_ms()),
         format("%zu calls, %d of them 2 records; max %s, mean %s", s.count, right,
                secs(s.max).c_str(), secs(s.mean).c_str()));
}

// ------------------------------------------------- the lock across the call

void scenario_lock_queue() {
  const int n = static_cast<int>(limits::knob("READERS", 8));
  const int timeout = timeout_ms();
  const double window = static_cast<double>(limits::knob("QUEUE_SECONDS", 10));
  vtest::system_bus bus;
  sim::services services(bus.address());
  // casd is never put on this bus, so the readers depend on io2d alone. One port is enough, as its
  // reply is withheld anyway.
  services.set_ports(ports_of(1));
  services.set_port_mode(sim::reply_mode::hang);
  services.io2d_appear();
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  host.init();
  const std::string appeared = log_text(contract::name_appeared, contract::io2d.bus_name);
  must(host.wait_until("io2d's link", [&] { return logged(appeared); }), "io2d's link");

  const double started = now_s();
  limits::readers r(n, [&api, timeout] { return api.get_nr_of_items(CASING_TYPE, timeout); });
  // The condition is never true, so this keeps the host's context running for the whole window
  // while the readers queue up.
  iterate_until(
      host, [] { return false; }, window);
  // A snapshot of the calls finished so far. The list taken after stop() below also holds those
  // that ended later, and the two are needed to tell finished calls from waiting ones.
  const auto in_window = r.calls();

  const double vanished = now_s();
  services.io2d_vanish();
  const std::string lost = log_text(contract::name_lost, contract::io2d.bus_name);
  // The bound grows with the queue that the vanish may have to wait behind: 8 readers at 1000 ms
  // give 8 * 8 * 1 + 60 = 124 s. Beginning with 8.0 keeps the product in floating point.
  const auto it = iterate_until(
      host, [&] { return logged(lost); }, 8.0 * n * timeout / 1000.0 + 60);
  const double handled = now_s() - vanished;
  r.stop();

  std::vector<limits::readers::call> ended;
  // The snapshot is taken slightly after the window closes, so calls that ended in between are
  // dropped here.
  for (const auto &c : in_window)
    if (c.end <= started + window) ended.push_back(c);
  const auto s = limits::stats_of(ended);
  // Calls under way when the window closed (made but not yet answered).
  const auto finished = r.calls();
  std::size_t waiting = 0;
  double waited = 0;
  for (const auto &c : finished) {
    // A call that straddles the end of the window was still waiting then. One begun 3 s into a 10
    // s window and ended at 12 s counts as having waited 7 s, its age at the closing and not its
    // full length.
    if (c.start < started + window && c.end > started + window) {
      ++waiting;
      waited = std::max(waited, started + window - c.start);
    }
  }
  std::vector<limits::readers::call> before_drop;
  // Takes in calls made after the window too, up to the moment the loss of the name was logged,
  // each with its full duration.
  for (const auto &c : finished)
    if (c.start < vanished + handled) before_drop.push_back(c);
  const auto all = limits::stats_of(before_drop);

  report(
      format("io2d hung, %d readers of slot 3, timeout %d ms: calls ended in %.0f s", n, timeout,
             window),
      format("%zu calls, mean %s, max %s; %zu under way when it closed, the oldest made %s before",
             s.count, secs(s.mean).c_str(), secs(s.max).c_str(), waiting, secs(waited).c_str()));
  report("... longest wait of any call made before the vanish was handled", secs(all.max));
  report("... a vanish of io2d behind them: handled after",
         it.met ? secs(handled) : format("not within %s", secs(handled).c_str()));
}

// ------------------------------------------------------- huge replies

// A key-file group [measure] printed by --measure, read by the scenario.
std::map<std::string, double> run_measure(const std::vector<std::string> &args) {
  limits::helper_process p(args);
  // The output is read to its end before the wait, so the child cannot be stuck writing to a full
  // pipe while this process waits for it to exit.
  const std::string text = p.read_all();
  p.wait();
  std::map<std::string, double> out;
  g_autoptr(GKeyFile) kf = g_key_file_new();
  // A child that died early leaves no valid group behind. The empty map returned then is what
  // callers show as "no figures".
  if (!g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    g_printerr("casing_limits: --measure %s printed no figures\n", args[0].c_str());
    return out;
  }
  gsize n = 0;
  g_auto(GStrv) keys = g_key_file_get_keys(kf, "measure", &n, nullptr);
  for (gsize i = 0; i < n; ++i)
    out[keys[i]] = g_key_file_get_double(kf, "measure", keys[i], nullptr);
  return out;
}

// The service process's ready line: "ready CASD_BYTES IO2D_BYTES".
struct service_ready {
  double casd_bytes = 0, io2d_bytes = 0;
};
// Blocks until the service process has printed its first line. serve() prints it after its names
// are requested, while the huge GetAll service prints it first and takes its name only on
// "appear".
service_ready wait_ready(limits::helper_process &service) {
  const std::string line = service.read_line();
  g_auto(GStrv) words = g_strsplit(line.c_str(), " ", -1);
  if (g_strv_length(words) != 3 || !g_str_equal(words[0], "ready"))
    g_error("casing_limits: the service process said \"%s\"", line.c_str());
  return {g_ascii_strtod(words[1], nullptr), g_ascii_strtod(words[2], nullptr)};
}

// Taken by value because operator[] may insert a missing key, which then counts as 0. Sizes are in
// KiB and shown as growth over the base: with base 10000 and peak 60000 the peak is given as 50000
// more, with the 60000 in brackets.
std::string memory_figure(std::map<std::string, double> m) {
  if (m.empty()) return "no figures";
  return format("%s, peak +%s (%s), held after +%s (after malloc_trim +%s)",
                secs(m["seconds"]).c_str(),
                limits::mib(static_cast<long>(m["peak"] - m["base"])).c_str(),
                limits::mib(static_cast<long>(m["peak"])).c_str(),
                limits::mib(static_cast<long>(m["after"] - m["base"])).c_str(),
                limits::mib(static_cast<long>(m["trimmed"] - m["base"])).c_str());
}

// What the plugin's host holds at its peak beyond the bare call's, and what
// its records and names take of it.
std::string own_share(std::map<std::string, double> plug, std::map<std::string, double> bare) {
  // Each run's growth is taken over its own base before subtracting, since a host with the plugin
  // loaded starts out larger. With 900 over 100 for the plugin and 500 over 50 for the bare call,
  // the share is 800 - 450 = 350 KiB.
  return format(
      "%s; its records and names: %s",
      limits::mib(static_cast<long>((plug["peak"] - plug["base"]) - (bare["peak"] - bare["base"])))
          .c_str(),
      limits::mib(static_cast<long>(plug["records"])).c_str());
}

// The bare GDBus call and the plugin's slot 5 on the reply that a service
// already serves (kind "pairs" or "ports"), each in a fresh host and both
// reported; what says what the reply is.
std::pair<std::map<std::string, double>, std::map<std::string, double>> bare_and_plugin(
    const std::string &kind, const std::string &plugin, const std::string &count,
    const std::string &what) {
  // Two processes, so neither run finds heap memory that the other one left behind. The --measure
  // argument comes first because run_measure names args[0] in its error message.
  auto bare = run_measure({"--measure=" + kind + "-bare", plugin, count});
  auto plug = run_measure({"--measure=" + kind + "-plugin", plugin, count});
  report(what + ": the bare GDBus call", memory_figure(bare));
  report(format("... the plugin's slot 5 (%.0f records)", plug["result"]), memory_figure(plug));
  return {bare, plug};
}

void scenario_memory() {
  const int pairs = static_cast<int>(limits::knob("PAIRS", 1000000));
  const int ports = static_cast<int>(limits::knob("PORTS", 100000));
  const int late_delay = static_cast<int>(limits::knob("LATE_DELAY_MS", 3000));
  sim::private_bus bus;
  // The measuring children find the bus through this variable when they ask GIO for the system
  // bus. The service children are given the address as an option instead.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);
  const std::string address = "--address=" + bus.address();
  const std::string plugin = "--plugin=" + opts.plugin;
  const std::string n_pairs = format("--detectors=%d", pairs);
  const std::string n_ports = format("--ports=%d", ports);
  {
    limits::helper_process service({"--serve", address, n_pairs});
    const auto ready = wait_ready(service);
    auto [bare, plug] = bare_and_plugin(
        "pairs", plugin, n_pairs,
        format("%d pairs from casd (%.1f MB reply body)", pairs, ready.casd_bytes / 1e6));
    // Set around this one child only. It has to be in the environment before the process starts,
    // and it is removed again so that the later measurements run with the default allocator
    // settings.
    g_setenv("G_SLICE", "always-malloc", TRUE);
    auto unsliced = run_measure({"--measure=pairs-plugin", plugin, n_pairs});
    g_unsetenv("G_SLICE");
    report("... the plugin's slot 5 with G_SLICE=always-malloc (GLib's slices returned to malloc)",
           memory_figure(unsliced));
    report("... the plugin's own share of the peak (plugin - bare)", own_share(plug, bare));
  }
  {
    // With the defaults the call gives up at 500 ms, the reply is sent at about 3000 ms, and the
    // child watches for another 8000 ms after its call. The late reply therefore lands well inside
    // the watch and shows in the peak.
    limits::helper_process service({"--serve", address, n_pairs, format("--delay=%d", late_delay)});
    wait_ready(service);
    auto late = run_measure({"--measure=pairs-late", plugin, n_pairs, "--timeout=500",
                             format("--watch=%d", late_delay + 5000)});
    report(format("... the same reply arriving %d ms after a call that timed out at 500 ms",
                  late_delay),
           late.empty()
               ? "no figures"
               : format("call %s, result %.0f; then peak +%s, held after +%s",
                        secs(late["seconds"]).c_str(), late["result"],
                        limits::mib(static_cast<long>(late["peak"] - late["base"])).c_str(),
                        limits::mib(static_cast<long>(late["after"] - late["base"])).c_str()));
  }
  {
    limits::helper_process service({"--serve", address, n_ports});
    const auto ready = wait_ready(service);
    auto [bare, plug] = bare_and_plugin(
        "ports", plugin, n_ports,
        format("%d io2d ports (%.1f MB reply body)", ports, ready.io2d_bytes / 1e6));
    report("... the plugin's own share of the peak (plugin - bare)", own_share(plug, bare));
  }
}

// One huge call in a fresh host, as --measure=KIND: prints [measure].
int measure() {
  // The kind is a prefix and a suffix: "pairs-late" asks casd through the plugin with the
  // --timeout value, and "ports-bare" asks io2d without a plugin. Every kind but "-late" gets 120
  // s, so that a huge reply has time to arrive.
  const bool detectors = opts.measure.starts_with("pairs");
  const bool bare = opts.measure.ends_with("-bare");
  const int timeout = opts.measure.ends_with("-late") ? opts.timeout_ms : 120000;
  const contract::service_address &svc = detectors ? contract::casd : contract::io2d;
  const char *method =
      detectors ? contract::get_detector_states_method : contract::get_port_props_method;

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (conn == nullptr) g_error("casing_limits: --measure: %s", error->message);
  // The shared bus connection would by default end the process when the bus closes it.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  std::unique_ptr<vtest::plugin_host> host;
  // The plugin is loaded and its link brought up before the base is taken, so what these cost is
  // not counted as growth of the call. In a bare run host stays null and is tested before each
  // later use.
  if (!bare) {
    host = std::make_unique<vtest::plugin_host>(opts.plugin);
    host->init();
    const std::string up = log_text(contract::name_appeared, svc.bus_name);
    must(host->wait_until(
             "the link", [&] { return logged(up); }, std::chrono::seconds(60)),
         "the link");
  }
  // Memory already freed goes back to the system first. Otherwise the call could reuse it and its
  // growth would look too small. The peak is then reset, so that VmHWM covers only what follows.
  malloc_trim(0);
  const long base = limits::status_kib("VmRSS");
  limits::reset_peak_rss();
  const double t0 = now_s();
  int result = 0;
  double records = 0;
  if (bare) {
    // The reply is released at the end of this block, before any figure is read, so "held after"
    // shows what the allocator keeps and not a live reply.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, svc.bus_name, svc.object_path, svc.interface_name, method, nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
    result = reply != nullptr;
  } else {
    casing_value *values = nullptr;
    result = host->api().get_values(CASING_TYPE, &values, timeout);
    if (result > 0) {
      // Summed while the records still exist, as the names' sizes cannot be asked for after
      // release. The sum is in bytes and is divided by 1024 when printed, to match the KiB of the
      // other figures.
      records = static_cast<double>(result) * sizeof(casing_value);
      for (int i = 0; i < result; ++i)
        records += static_cast<double>(malloc_usable_size(values[i].name) + 8);
      vtest::plugin_host::release(values, result);
    }
  }
  // Taken before the watch, so the time is that of the call alone, while the peak read further
  // down also covers the watch.
  const double seconds = now_s() - t0;
  if (opts.watch_ms > 0) {
    // The late reply: GDBus reads it whole on arrival, call or no call.
    const double until = now_s() + opts.watch_ms / 1000.0;
    while (now_s() < until) {
      if (host) host->drain();
      g_usleep(50 * 1000);
    }
  }
  // Both are read before the trim: the peak, and what the process still holds as it stands. The
  // reading after malloc_trim shows how much of the rest was only free heap.
  const long peak = limits::status_kib("VmHWM");
  const long after = limits::status_kib("VmRSS");
  malloc_trim(0);
  const long trimmed = limits::status_kib("VmRSS");
  // run_measure reads these keys by name as a key file. They are flushed before the cleanup, so
  // the figures are out whatever the plugin's slot 1 does.
  printf(
      "[measure]\nresult=%d\nseconds=%.3f\nbase=%ld\npeak=%ld\nafter=%ld\ntrimmed=%ld\nrecords=%."
      "0f\n",
      result, seconds, base, peak, after, trimmed, records / 1024.0);
  fflush(stdout);
  if (host) host->cleanup();
  return 0;
}

// ------------------------------------------------------- a huge GetAll

// casd of our own whose GetAll is huge, as --serve --getall=N: owns casd's
// name on "appear" from stdin.
int serve_huge_getall() {
  limits::huge_getall_casd casd(opts.address, opts.getall,
                                static_cast<unsigned>(opts.refuse_getall));
  // The size is announced before the name is owned. The scenario can then settle its host and take
  // its memory base before it sends "appear". The loop ends when stdin is closed.
  printf("ready %zu 0\n", casd.reply_bytes());
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (g_str_equal(g_strstrip(line), "appear")) {
      casd.own();
      printf("owned\n");
      fflush(stdout);
    }
  }
  return 0;
}

// casd's GetAll answered with a dict of VELK_LIMITS_GETALL_ENTRIES entries:
// at once (the proxy's own load, in its synchronous construction) or after
// one refusal (the plugin's reload, asynchronous in the host's context).
void huge_getall(bool reload) {
  const int entries = static_cast<int>(limits::knob("GETALL_ENTRIES", 1000000));
  vtest::system_bus bus;
  // With reload set, one GetAll is refused first, so the large reply can only come from a later
  // request.
  limits::helper_process service({"--serve", "--address=" + bus.address(),
                                  format("--getall=%d", entries),
                                  format("--refuse-getall=%d", reload ? 1 : 0)});
  const auto ready = wait_ready(service);
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  host.init();
  const std::string io2d_absent = log_text(contract::no_name, contract::io2d.bus_name);
  must(host.wait_until("io2d's first report", [&] { return logged(io2d_absent); }),
       "io2d's first report");
  // The base is taken once the host has connected and reported io2d missing, so that start-up
  // memory is not blamed on the GetAll.
  malloc_trim(0);
  const long before = limits::status_kib("VmRSS");
  limits::reset_peak_rss();
  const double t0 = now_s();
  service.send("appear");
  // A count of 2 shows that NumDetectors has reached the cache, and with it the large reply has
  // been loaded. Since this thread iterates the context, the longest iteration is the time that
  // load blocked the host.
  const auto it = iterate_until(
      host, [&] { return count(api) == 2; }, 300);
  const double took = now_s() - t0;
  must(it.met, "NumDetectors in the cache");
  const long peak = limits::status_kib("VmHWM");
  const long after = limits::status_kib("VmRSS");
  malloc_trim(0);
  const long trimmed = limits::status_kib("VmRSS");

  report(format("GetAll answered with %d entries (%.1f MB reply body), %s: the host's main "
                "context is blocked",
                entries, static_cast<double>(ready.casd_bytes) / 1e6,
                reload ? "the first refused, so the plugin's reload loads it"
                       : "at once, so the proxy's construction loads it"),
         format("%s in one dispatch; NumDetectors read %s after casd appeared",
                secs(it.longest).c_str(), secs(took).c_str()));
  report("... the host's RSS before / after (peak; after malloc_trim)",
         format("%s / %s (peak %s; %s)", limits::mib(before).c_str(), limits::mib(after).c_str(),
                limits::mib(peak).c_str(), limits::mib(trimmed).c_str()));
}

void scenario_getall_huge_construction() {
  huge_getall(false);
}
void scenario_getall_huge_reload() {
  huge_getall(true);
}

// The simulated services in this process, as --serve: data from the
// options, then commands on stdin ("flood MS") until its end.
int serve_flooder() {
  limits::flooding_casd casd(opts.address);
  // Keeps the form that wait_ready expects; the two sizes are 0 because a flood has no reply body
  // to report.
  printf("ready 0 0\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    g_auto(GStrv) words = g_strsplit(g_strstrip(line), " ", -1);
    // Anything but two words beginning with "flood" is ignored. "flood 2300" floods for 2300 ms
    // and is answered with "flooded COUNT SECONDS", three words that the scenario splits again.
    if (g_strv_length(words) == 2 && g_str_equal(words[0], "flood")) {
      const double t0 = now_s();
      const long sent = casd.flood(atoi(words[1]), opts.rate);
      printf("flooded %ld %.3f\n", sent, now_s() - t0);
      fflush(stdout);
    }
  }
  return 0;
}

int serve() {
  // The special kinds of casd are chosen first and each runs until its stdin ends, so --detectors
  // and --ports have no effect beside them.
  if (opts.flooder) return serve_flooder();
  if (opts.getall > 0) return serve_huge_getall();
  sim::services services(opts.address);
  double casd_bytes = 0, io2d_bytes = 0;
  if (opts.detectors > 0) {
    auto d = opts.detectors == 2 ? two_detectors : detectors_of(opts.detectors);
    GVariantBuilder b;
    // This body is built only to learn its serialized size for the ready line; the services are
    // given the list itself. It must be done before the list is moved away below.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sb)"));
    for (const auto &x : d) g_variant_builder_add(&b, "(sb)", x.name.c_str(), x.value);
    // A new variant is floating. Sinking it gives g_autoptr a full reference to release.
    g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new("(a(sb))", &b));
    casd_bytes = static_cast<double>(g_variant_get_size(body));
    services.set_detectors(std::move(d));
    services.set_detector_mode(sim::reply_mode::normal, static_cast<unsigned>(opts.delay_ms));
    // The name comes last, after the data and the delay, so a host that reacts to it at once
    // already gets the intended reply.
    services.casd_appear();
  }
  if (opts.ports > 0) {
    auto p = ports_of(opts.ports);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sibbbba(sb))"));
    for (const auto &x : p) {
      GVariantBuilder labels;
      // Started afresh for every port, because adding it to the outer builder with the "a(sb)"
      // part of the format consumes it.
      g_variant_builder_init(&labels, G_VARIANT_TYPE("a(sb)"));
      for (const auto &l : x.labels)
        g_variant_builder_add(&labels, "(sb)", l.text.c_str(), l.value);
      g_variant_builder_add(&b, "(sibbbba(sb))", x.name.c_str(), x.number, x.flag, x.b2, x.b3, x.b4,
                            &labels);
    }
    g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new("(ia(sibbbba(sb)))", 0, &b));
    io2d_bytes = static_cast<double>(g_variant_get_size(body));
    services.set_ports(std::move(p));
    services.set_port_mode(sim::reply_mode::normal, static_cast<unsigned>(opts.delay_ms));
    services.io2d_appear();
  }
  printf("ready %.0f %.0f\n", casd_bytes, io2d_bytes);
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    g_auto(GStrv) words = g_strsplit(g_strstrip(line), " ", -1);
    if (g_strv_length(words) == 2 && g_str_equal(words[0], "flood")) {
      const double until = now_s() + g_ascii_strtod(words[1], nullptr) / 1000.0;
      const double t0 = now_s();
      long sent = 0;
      for (; now_s() < until; ++sent) {
        // Alternates 3, 2, 3, 2 from a starting count of 2, so each signal carries a value that
        // differs from the one before.
        services.set_num_detectors(
            {sim::num_detectors::kind::value, sent % 2 == 0 ? 3 : 2, nullptr});
      }
      printf("flooded %ld %.3f\n", sent, now_s() - t0);
      fflush(stdout);
    }
  }
  return 0;
}

// ------------------------------------------------- a PropertiesChanged flood

void flood(long rate) {
  // The pause and the flood are the same stretch of time: this thread is held in read_line below
  // until the service reports the end of its flood.
  const int pause_ms = static_cast<int>(limits::knob("FLOOD_MS", 2300));
  const int timeout = timeout_ms();
  vtest::system_bus bus;
  // VELK_LIMITS_FLOOD_SIM=1: the simulator's own PropertiesChanged, one
  // written at a time, instead of a casd that floods as fast as it can.
  const bool by_sim = limits::knob("FLOOD_SIM", 0) != 0;
  limits::helper_process service({"--serve", "--address=" + bus.address(), "--detectors=2",
                                  by_sim ? "--delay=0" : "--flooder", format("--rate=%ld", rate)});
  wait_ready(service);
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  host.init();
  must(host.wait_until("casd's link", [&] { return count(api) == 2; }), "casd's link");

  // Started before the memory base is read, so the threads themselves are part of the base. They
  // keep reading throughout, although nobody iterates the context.
  limits::readers r3(
      2, [&api, timeout] { return api.get_nr_of_items(CASING_TYPE, timeout); }, 1);
  limits::readers r5(
      2, [&api, timeout] { return get_values(api, timeout).result; }, 1);
  malloc_trim(0);
  const long before = limits::status_kib("VmRSS");
  // The host does not iterate its context while the flood goes on.
  service.send(format("flood %d", pause_ms));
  const std::string done = service.read_line();
  // Read before anything is dispatched, so the growth over the base is what the waiting signals
  // take up.
  const long paused = limits::status_kib("VmRSS");
  g_auto(GStrv) words = g_strsplit(done.c_str(), " ", -1);
  // If the answer is not the expected three words, 0 signals in 1 second are assumed, which gives
  // a rate of 0 without dividing by zero.
  const double sent = g_strv_length(words) == 3 ? g_ascii_strtod(words[1], nullptr) : 0;
  const double took = g_strv_length(words) == 3 ? g_ascii_strtod(words[2], nullptr) : 1;
  const double t0 = now_s();
  // Until nothing more has come for 300 ms: the bus may still hold signals.
  double last = now_s();
  // Every dispatch moves last forward, and 0.3 s without one ends the loop. If the final dispatch
  // comes 1.2 s after t0, the loop ends at about 1.5 s and the reported drain time is 1.2 s,
  // without the quiet tail.
  while (now_s() < last + 0.3) {
    if (g_main_context_iteration(host.context(), FALSE))
      last = now_s();
    else
      g_usleep(5000);
  }
  const double drained = last - t0;
  const long after = limits::status_kib("VmRSS");
  // One full bus timeout more, so that calls which began during the flood can end and be counted
  // before the readers are stopped.
  g_usleep(static_cast<gulong>(timeout) * 1000);
  r3.stop();
  r5.stop();
  malloc_trim(0);
  const long trimmed = limits::status_kib("VmRSS");
  const auto s3 = limits::stats_of(r3.calls());
  const auto s5 = limits::stats_of(r5.calls());

  report(format("PropertiesChanged flood (%s) while the host does not iterate for %d ms",
                by_sim     ? "the simulator's"
                : rate > 0 ? format("at %ld a second", rate).c_str()
                           : "as fast as casd can",
                pause_ms),
         format("%.0f signals, %.0f a second", sent, sent / took));
  report("... the host's RSS after the pause",
         format("+%s (%s); dispatching the queue took %s; then +%s, +%s after "
                "malloc_trim",
                limits::mib(paused - before).c_str(), limits::mib(paused).c_str(),
                secs(drained).c_str(), limits::mib(after - before).c_str(),
                limits::mib(trimmed - before).c_str()));
  report(format("... reads meanwhile (2 threads each, timeout %d ms): slot 3 / slot 5", timeout),
         format("slot 3: max %s over %zu calls; slot 5: max %s over %zu calls",
                secs(s3.max).c_str(), s3.count, secs(s5.max).c_str(), s5.count));
}

void scenario_flood() {
  flood(limits::knob("FLOOD_RATE", 18700));
}
void scenario_flood_max() {
  flood(0);
}

// ------------------------------------------- slot 1 during a proxy build

double cleanup_seconds(vtest::plugin_host &host) {
  const double t0 = now_s();
  host.cleanup();
  return now_s() - t0;
}

// Slot 1 from another thread while the presence handler builds casd's proxy
// in the host's context, casd holding the build's GetAll: slot 1 waits for
// casd's lock, which the handler holds across the synchronous build. The
// control: the same call with casd's link up.
void scenario_cleanup_in_build() {
  vtest::system_bus bus;
  sim::services services(bus.address());
  services.set_detectors(two_detectors);
  services.casd_appear();
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  host.init();
  must(host.wait_until("casd's link", [&] { return count(api) == 2; }), "casd's link");
  // Measured first, on a working link, to have the normal cost of slot 1. It also leaves the host
  // cleaned up, ready for the second init below.
  const double control = cleanup_seconds(host);

  services.casd_vanish();
  services.set_properties_mode(sim::reply_mode::hang);
  // The number of GetAll calls is noted before casd comes back. The stopper thread sees the proxy
  // build begin when the number changes, so reading it any later could miss that call.
  const std::size_t loads = vtest::get_all_calls(services);
  host.init();
  services.casd_appear();
  std::atomic<bool> done{false};
  double held = 0;
  // A thread of its own is needed because this one will be stuck inside the presence handler,
  // where it cannot call slot 1.
  std::thread stopper([&] {
    // Once casd has the build's GetAll (or the bound has passed).
    const double until = now_s() + 30;
    while (vtest::get_all_calls(services) == loads && now_s() < until) g_usleep(1000);
    held = cleanup_seconds(host);
    // Set after held is written. The iterating thread only looks at done, and reads held after the
    // join.
    done = true;
  });
  const auto it = iterate_until(
      host, [&] { return done.load(); }, 90);
  // Joined before the check, so the thread has ended and held is final even if the bound ran out
  // first.
  stopper.join();
  must(it.met, "slot 1");
  report("slot 1 from another thread, casd's link up (control)", secs(control));
  report("slot 1 from another thread while casd's proxy is built, its GetAll held",
         format("%s (the presence handler held the host's context %s)", secs(held).c_str(),
                secs(it.longest).c_str()));
}

// ------------------------------------------------ an invalidated count

struct answers {
  uint32_t types;
  int items, result;
};

answers ask_slots(const casing_plugin_api &api) {
  // The braces fix the order of evaluation, so the slots are asked one after another as 2, 3, 5.
  return {api.get_supported_types(timeout_ms()), count(api), get_values(api, timeout_ms()).result};
}

std::string slots_text(const answers &a) {
  return format("slots 2/3/5: 0x%x/%d/%d", a.types, a.items, a.result);
}

// casd invalidates NumDetectors (PropertiesChanged with the name in
// invalidated_properties) while Get still answers it: the proxy, built with
// no flags, drops it from its cache, and the count stays missing until the
// name goes and comes back.
void scenario_invalidated_count() {
  vtest::system_bus bus;
  vtest::plugin_host host(opts.plugin);
  const auto &api = host.api();
  auto casd = std::make_unique<limits::flooding_casd>(bus.address());
  host.init();
  must(host.wait_until("casd's link", [&] { return count(api) == 2; }), "casd's link");
  const answers before = ask_slots(api);
  casd->invalidate_count();
  // This wait ends as soon as the count is lost. The host then keeps iterating for the whole of
  // INVALIDATED_SECONDS, so that a recovery would have had time to show before the slots are asked
  // again.
  must(host.wait_until("the invalidation", [&] { return count(api) != 2; }), "the invalidation");
  const double seconds = limits::knob("INVALIDATED_SECONDS", 10);
  iterate_until(
      host, [] { return false; }, seconds);
  const answers after = ask_slots(api);
  // The old object must be gone before the new one is made. A plain assignment would build the new
  // casd first, while the old one still held the name.
  casd.reset();  // the name goes, and a new casd takes it
  casd = std::make_unique<limits::flooding_casd>(bus.address());
  must(host.wait_until("casd back", [&] { return count(api) == 2; }), "casd back");
  const answers back = ask_slots(api);
  report("casd invalidates NumDetectors, Get still answering 2: before", slots_text(before));
  report(format("... %.0f s after the invalidation", seconds), slots_text(after));
  report("... once the name has gone and come back", slots_text(back));
}

// ----------------------------------------------------------------- runner

struct scenario {
  const char *name;
  void (*run)();
  // Enforced by run_child only: a scenario started directly with --scenario runs in the calling
  // process without this bound.
  int bound_s;
  const char *about;
};

const scenario scenarios[] = {
    {"getall-casd", scenario_getall_casd, 90, "casd never answers GetAll"},
    {"getall-io2d", scenario_getall_io2d, 90, "io2d never answers GetAll, casd fine"},
    {"lock-queue", scenario_lock_queue, 900, "N readers of a hung io2d, then a vanish"},
    {"memory", scenario_memory, 600,
     "huge replies: bare GDBus call and the plugin, each in a fresh host"},
    {"getall-huge", scenario_getall_huge_construction, 600,
     "a 1,000,000-entry GetAll loaded by the proxy's construction"},
    {"getall-huge-reload", scenario_getall_huge_reload, 600,
     "a 1,000,000-entry GetAll loaded by the plugin's reload"},
    {"flood", scenario_flood, 90, "a PropertiesChanged flood while the host does not iterate"},
    {"flood-max", scenario_flood_max, 90, "the same flood as fast as casd can send it"},
    {"cleanup-in-build", scenario_cleanup_in_build, 120,
     "slot 1 while casd's proxy is built, its GetAll held"},
    {"invalidated-count", scenario_invalidated_count, 90,
     "casd invalidates NumDetectors instead of sending it"},
};

// Returns null for an unknown name, which both callers turn into a usage error.
const scenario *find(const std::string &name) {
  for (const auto &s : scenarios)
    if (name == s.name) return &s;
  return nullptr;
}

struct row {
  std::string scenario, figure, measured, seen;
};

// One scenario in a process of its own, ended at its bound; its rows.
std::vector<row> run_child(const scenario &s) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = sim::spawn(
      {limits::self_path(), std::string("--scenario=") + s.name, "--plugin=" + opts.plugin}, {},
      G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!child) g_error("limits: cannot start %s: %s", s.name, error->message);
  const int out = sim::pipe_fd(g_subprocess_get_stdout_pipe(child));
  std::string text;
  const double started = now_s(), deadline = started + s.bound_s;
  bool cut = false;
  for (;;) {
    // The time left is computed anew on every turn and given to poll, so a silent child cannot
    // hold the parent past the bound. A poll that times out or is interrupted comes back here,
    // where nothing left means a cut.
    const int left = static_cast<int>((deadline - now_s()) * 1000);
    if (left <= 0) {
      cut = true;
      break;
    }
    pollfd p{out, POLLIN, 0};
    const int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out, buf, sizeof buf);
    // The end of the pipe, normally because the child has exited, ends the reading; so does a read
    // error.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // A cut child is killed before the wait, which has no time limit of its own and would otherwise
  // last as long as the scenario does.
  if (cut) g_subprocess_force_exit(child);
  g_subprocess_wait(child, nullptr, nullptr);
  const int status = g_subprocess_get_status(child);
  std::vector<row> rows;
  g_autoptr(GKeyFile) kf = g_key_file_new();
  // What arrived before a cut is parsed as well, so figures already received can still appear
  // above the row that reports the cut.
  if (!text.empty() &&
      g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    g_auto(GStrv) groups = g_key_file_get_groups(kf, nullptr);
    for (char **g = groups; *g; ++g) {
      // A missing key gives null, which must not reach std::string, hence the empty strings below.
      g_autofree char *figure = g_key_file_get_string(kf, *g, "figure", nullptr);
      g_autofree char *measured = g_key_file_get_string(kf, *g, "measured", nullptr);
      g_autofree char *seen = g_key_file_get_string(kf, *g, "seen", nullptr);
      rows.push_back({s.name, figure ? figure : "", measured ? measured : "", seen ? seen : ""});
    }
  }
  // The cut is tested first because a killed child also fails the exit test, and one scenario
  // should not get both rows. The status shown is the raw wait status, so an exit code of 1 reads
  // 0x100.
  if (cut)
    rows.push_back({s.name, "(scenario cut short)",
                    format("not done within its bound of %d s", s.bound_s), ""});
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    rows.push_back({s.name, "(scenario failed)", format("exit status 0x%x", status), ""});
  // Progress goes to stderr, which leaves stdout with nothing but the table.
  g_printerr("limits: %s done in %.1f s\n", s.name, now_s() - started);
  return rows;
}

std::string cell(const std::string &text) {
  std::string out;
  // A bare bar would start a new column in the Markdown table, so "a|b" is written as "a\|b".
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

int run_all() {
  std::vector<std::string> wanted;
  if (!opts.only.empty()) {
    // All names are checked before the first scenario starts, so a misspelt one costs no running
    // time. An empty name, as after the comma in "flood,", is unknown too.
    g_auto(GStrv) names = g_strsplit(opts.only.c_str(), ",", -1);
    for (char **n = names; *n; ++n) {
      if (find(*n) == nullptr) {
        g_printerr("casing_limits: no scenario %s (--list)\n", *n);
        return exit_usage;
      }
      wanted.emplace_back(*n);
    }
  }
  std::vector<row> rows;
  bool all_done = true;
  // Scenarios run in the order of their table whatever the order in --only, and a name given twice
  // there still runs once.
  for (const auto &s : scenarios) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), s.name) == wanted.end())
      continue;
    for (int trial = 1; trial <= opts.trials; ++trial) {
      g_printerr("casing_limits: %s (at most %d s): %s\n", s.name, s.bound_s, s.about);
      auto r = run_child(s);
      for (auto &x : r) {
        // Failures are recognised by the beginning of the figure text that run_child writes, so no
        // ordinary figure may begin with "(scenario". Changing that wording there means changing
        // it here.
        all_done = all_done && !x.figure.starts_with("(scenario");
        if (opts.trials > 1) x.scenario += format(" #%d", trial);
      }
      rows.insert(rows.end(), r.begin(), r.end());
    }
  }
  utsname u{};
  uname(&u);
  printf("Machine: %ld CPUs (nproc), %s %s %s, GLib %u.%u.%u; bus timeout %d ms unless said\n\n",
         sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, u.machine, glib_major_version,
         glib_minor_version, glib_micro_version, timeout_ms());
  printf("| Scenario | Figure | Measured |\n|---|---|---|\n");
  for (const auto &r : rows)
    printf("| %s | %s | %s |\n", r.scenario.c_str(), cell(r.figure).c_str(),
           cell(r.measured).c_str());
  // Without --strict a failed scenario shows only in its row, and the exit code stays 0.
  return opts.strict && !all_done ? exit_scenario_failed : EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  // The children are started from this path. The link names the running program itself, however it
  // was called; argv[0] serves only if the link cannot be read.
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  limits::set_self_path(self ? self : argv[0]);
  g_autofree char *plugin = nullptr, *scenario = nullptr, *only = nullptr, *measure_kind = nullptr,
                  *address = nullptr;
  // GLib's parser writes a gboolean, which is wider than bool, so the flags are parsed into these
  // and copied into opts afterwards. The int options can be written to opts directly.
  gboolean list = FALSE, serve_mode = FALSE, flooder = FALSE, strict = FALSE;
  const GOptionEntry entries[] = {
      {"plugin", 'p', 0, G_OPTION_ARG_FILENAME, &plugin,
       "The plugin to load (default: the one built here)", "PATH"},
      {"only", 'o', 0, G_OPTION_ARG_STRING, &only, "Run only these scenarios", "NAME,..."},
      {"list", 'l', 0, G_OPTION_ARG_NONE, &list, "List the scenarios", nullptr},
      {"trials", 't', 0, G_OPTION_ARG_INT, &opts.trials,
       "Run each scenario N times, each in a process of its own (default 1)", "N"},
      {"strict", 0, 0, G_OPTION_ARG_NONE, &strict,
       "Exit 1 if a scenario failed or was cut short (figures are never judged)", nullptr},
      {"scenario", 0, 0, G_OPTION_ARG_STRING, &scenario, "Run one scenario in this process",
       "NAME"},
      {"serve", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &serve_mode, "Be the services",
       nullptr},
      {"measure", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING, &measure_kind, "One huge call",
       "KIND"},
      {"address", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING, &address, "Bus address", "ADDRESS"},
      {"detectors", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.detectors, "casd's detectors",
       "N"},
      {"flooder", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &flooder, "Be a flooding casd",
       nullptr},
      {"rate", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.rate, "Signals a second", "N"},
      {"getall", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.getall, "GetAll's entries", "N"},
      {"refuse-getall", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.refuse_getall,
       "GetAll calls refused first", "N"},
      {"ports", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.ports, "io2d's ports", "N"},
      {"delay", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.delay_ms, "Reply delay", "MS"},
      {"timeout", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.timeout_ms, "Call timeout",
       "MS"},
      {"watch", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &opts.watch_ms, "Watch after the call",
       "MS"},
      {},
  };
  g_autoptr(GOptionContext) context =
      g_option_context_new("- the limits of libvelk-casing, in figures");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_set_description(
      context,
      "Knobs (environment): VELK_LIMITS_TIMEOUT_MS (1000), VELK_LIMITS_READERS (8),\n"
      "VELK_LIMITS_QUEUE_SECONDS (10), VELK_LIMITS_PAIRS (1000000), VELK_LIMITS_PORTS (100000),\n"
      "VELK_LIMITS_LATE_DELAY_MS (3000), VELK_LIMITS_FLOOD_MS (2300), VELK_LIMITS_FLOOD_RATE "
      "(18700),\n"
      "VELK_LIMITS_FLOOD_SIM (0; 1: the simulator's own signals), VELK_LIMITS_GETALL_ENTRIES\n"
      "(1000000), VELK_LIMITS_INVALIDATED_SECONDS (10).\n");
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("casing_limits: %s\n", error->message);
    return exit_usage;
  }
  // With fewer than one trial the loop in run_all would run nothing and print an empty table as a
  // success.
  if (opts.trials < 1) {
    g_printerr("casing_limits: --trials must be at least 1\n");
    return exit_usage;
  }
  // The parser leaves a pointer null when its option was not given, so the defaults in opts stay
  // in force.
  if (plugin) opts.plugin = plugin;
  if (only) opts.only = only;
  if (address) opts.address = address;
  if (list) {
    for (const auto &s : scenarios) printf("%-18s %s\n", s.name, s.about);
    return EXIT_SUCCESS;
  }
  // Copied before serve() is called, which chooses its kind of service by opts.flooder.
  opts.flooder = flooder;
  opts.strict = strict;
  if (serve_mode) return serve();
  if (measure_kind) {
    opts.measure = measure_kind;
    return measure();
  }
  if (scenario) {
    const auto *s = find(scenario);
    if (s == nullptr) {
      g_printerr("casing_limits: no scenario %s (--list)\n", scenario);
      return exit_usage;
    }
    // A scenario returns nothing: one that cannot go on ends the process through g_error, so
    // getting back here already means success.
    s->run();
    return EXIT_SUCCESS;
  }
  return run_all();
}
