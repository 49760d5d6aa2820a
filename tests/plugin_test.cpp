/*
 * Builds the environment each plugin test runs in and the log lines and simulated data that tests
 * compare against. SetUp creates a bus, then a simulator at its address, then a host that loads
 * the plugin; TearDown undoes this in reverse. A test calls start() to initialise the plugin and
 * consume its first log lines, then changes the simulator and waits on conditions or captured log
 * lines. Log capture is shared by the process, so counts of lines run from the last clear.
 */
#include "plugin_test.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

namespace vtest {

namespace {

// The separator after the tag is part of each expected line: a colon for appeared and missing
// names, a comma for lost names and errors.
constexpr const char tag[] = "libvelk-casing";

// What slot 5 is given to write over; a result <= 0 must leave it there.
casing_value sentinel_record{-7, nullptr, true};

bool has_line(const std::vector<log_line> &log, const log_line &line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

log_line appeared_line(const char *bus_name) {
  return {LOG_DEBUG, std::string(tag) + ": Name " + bus_name + " appeared"};
}
log_line lost_line(const char *bus_name) {
  return {LOG_WARNING, std::string(tag) + ", Lost name: " + bus_name};
}
log_line no_name_line(const char *bus_name) {
  return {LOG_INFO, std::string(tag) + ": No name: " + bus_name};
}
log_line out_of_memory_line() {
  return {LOG_ERR, std::string(tag) + ", casing_get_values_sync_casd: Out of memory"};
}
log_line proxy_down_line() {
  return {LOG_ERR, std::string(tag) + ", DBus proxy down: failed to retrieve data"};
}

std::ostream &operator<<(std::ostream &os, const record &r) {
  return os << '(' << r.index << ", \"" << r.name << "\", " << (r.state ? "true" : "false") << ')';
}

sim::num_detectors num_detectors_value(int32_t value) {
  return {sim::num_detectors::kind::value, value, nullptr};
}
sim::num_detectors num_detectors_absent() {
  return {sim::num_detectors::kind::absent, 0, nullptr};
}
sim::num_detectors num_detectors_other(GVariant *value) {
  return {sim::num_detectors::kind::other_type, 0, value};
}

sim::port casing_port(const std::string &name, bool flag) {
  return {name, 7, flag, false, false, false, {{"casing", true}}};
}
// Both labels are true, so a port is told apart by its label text and not by having a true label.
sim::port plain_port(const std::string &name, bool flag) {
  return {name, 7, flag, true, true, true, {{"door", true}, {"power", true}}};
}

void plugin_test::SetUp() {
  // GIO's system bus and the plugin's statics are per process.
  ASSERT_FALSE(system_bus::taken())
      << "each test needs a process of its own: run the suites through ctest, or one test at a "
         "time with --gtest_filter";
  ASSERT_TRUE(syslog_capture_bound())
      << "the executable does not export the syslog hooks (link velk-test-syslog-hooks, "
         "ENABLE_EXPORTS)";
  bus_ = std::make_unique<system_bus>();
  sim_ = std::make_unique<sim::services>(bus_->address());
  // The build's plugin, unless another build of it is named.
  const char *plugin = g_getenv("VELK_CASING_PLUGIN");
  // A variable that is set but empty also falls back to the built-in path.
  host_ = std::make_unique<plugin_host>(plugin && *plugin ? plugin : VELK_CASING_PLUGIN);
  host_->set_wait_failure_reporter([](const std::string &) {});  // wait_for reports
}

void plugin_test::TearDown() {
  // Runs before the resets because diagnostics() reads the simulator's journal; sim_ is still null
  // when SetUp stopped at an early assertion.
  if (HasFailure() && sim_) std::cerr << diagnostics();
  faults_.reset();
  host_.reset();
  sim_.reset();
  bus_.reset();
}

void plugin_test::start() {
  ASSERT_EQ(host_->init(), 0);
  const bool casd = sim_->casd_present(), io2d = sim_->io2d_present();
  // Either line counts as a report, so a wrong one ends the wait and fails in the exact comparison
  // below instead of timing out.
  auto reported = [](const char *name) {
    const auto log = captured_log();
    return has_line(log, appeared_line(name)) || has_line(log, no_name_line(name));
  };
  ASSERT_NO_FATAL_FAILURE(wait_for("the first report on both names", [&] {
    return reported(sim::casd_bus_name) && reported(sim::io2d_bus_name);
  }));
  const std::vector<log_line> expected = {
      casd ? appeared_line(sim::casd_bus_name) : no_name_line(sim::casd_bus_name),
      io2d ? appeared_line(sim::io2d_bus_name) : no_name_line(sim::io2d_bus_name)};
  // The two names may report in either order, but an extra line fails the test.
  ASSERT_THAT(captured_log(), ::testing::UnorderedElementsAreArray(expected));
  clear_captured_log();
  sim_->reset_counts();
}

void plugin_test::wait_for(const std::string &what, const std::function<bool()> &done) {
  if (!host_->wait_until(what, done)) FAIL() << "timed out waiting for " << what;
}

void plugin_test::wait_for_line(const log_line &line, std::size_t count) {
  std::ostringstream what;
  what << count << " x " << line;
  wait_for(what.str(), [&] {
    const auto log = captured_log();
    // More than count matches also passes, so this can't prove that a line came only count times.
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line)) >= count;
  });
}

values_result plugin_test::get_values(uint32_t type, int timeout) {
  // Starting from a non-null address makes even a null written by the slot show up as a change.
  casing_value *out = &sentinel_record;
  values_result r;
  r.result = api().get_values(type, &out, timeout);
  r.out_untouched = out == &sentinel_record;
  if (r.result > 0 && !r.out_untouched && out != nullptr) {
    for (int i = 0; i < r.result; ++i) {
      // Building a std::string from a null pointer is undefined, so a null name becomes visible
      // text.
      r.records.push_back({out[i].index, out[i].name ? out[i].name : "(null name)", out[i].state});
    }
    plugin_host::release(out, r.result);
  }
  return r;
}

void plugin_test::install_faults() {
  faults_ = std::make_unique<alloc_faults>();
  std::string error;
  ASSERT_TRUE(faults_->install(host_->dl_handle(), error)) << error;
}

std::string plugin_test::diagnostics() const {
  std::ostringstream out;
  out << "--- simulator journal\n";
  for (const auto &line : sim_->journal()) out << "  " << line << '\n';
  out << "--- captured syslog\n" << format_log(captured_log());
  return out.str();
}

}  // namespace vtest
