/*
 * Brings the bus, the simulated services and the plugin host to a known state and moves them
 * between states in step with the plugin's log. A change is made in the simulator, then the host
 * waits until the matching syslog line has been captured, so that a test goes on only when the
 * plugin has reacted. When a wait runs out, the reporter set in the constructor adds the newest
 * log and journal lines to the test's failure.
 */
#include "reliability_env.h"

#include <gtest/gtest.h>

#include <sstream>

namespace reliability {

// The members are built in the order of their declaration, so the bus has an address before the
// simulator asks for it, and the host is destroyed first.
env::env() : sim_(bus_.address()), host_(RELIABILITY_PLUGIN_PATH) {
  host_.set_wait_failure_reporter([this](const std::string &what) {
    ADD_FAILURE() << "timed out waiting for " << what << "\n" << dump();
  });
}

env::~env() = default;

void env::start() {
  ASSERT_EQ(host_.init(), 0);
  ASSERT_TRUE(wait_until("the first report of both watches", [] {
    return count_lines(casd_no_name) == 1 && count_lines(io2d_no_name) == 1;
  }));
}

void env::set_one(bool want, bool now, void (sim::services::*appear)(),
                  void (sim::services::*vanish)(), const char *appeared, const char *lost) {
  // Without a change no new line would be logged, and the wait below would run out.
  if (want == now) return;
  const char *line = want ? appeared : lost;
  // The same line may be there from an earlier round, so the wait is for one more than before, not
  // for its presence.
  const std::size_t before = count_lines(line);
  (sim_.*(want ? appear : vanish))();
  ASSERT_TRUE(wait_until(std::string("\"") + line + "\"",
                         [line, before] { return count_lines(line) > before; }));
}

void env::set_presence(bool casd, bool io2d) {
  ASSERT_NO_FATAL_FAILURE(set_one(casd, sim_.casd_present(), &sim::services::casd_appear,
                                  &sim::services::casd_vanish, casd_appeared, casd_lost));
  ASSERT_NO_FATAL_FAILURE(set_one(io2d, sim_.io2d_present(), &sim::services::io2d_appear,
                                  &sim::services::io2d_vanish, io2d_appeared, io2d_lost));
}

std::size_t env::count_lines(const std::string &text) {
  std::size_t n = 0;
  for (const auto &line : vtest::captured_log()) n += line.text == text;
  return n;
}

std::string env::dump() const {
  std::ostringstream out;
  std::vector<vtest::log_line> lines = vtest::captured_log();
  if (lines.size() > 60) {
    out << "syslog (newest 60 of " << lines.size() << " lines):\n";
    lines.erase(lines.begin(), lines.end() - 60);
  } else {
    out << "syslog:\n";
  }
  out << vtest::format_log(lines);
  std::vector<std::string> journal = sim_.journal();
  const std::size_t keep = journal.size() > 60 ? 60 : journal.size();
  out << "simulator (newest " << keep << " of " << journal.size() << " lines):\n";
  for (std::size_t i = journal.size() - keep; i < journal.size(); ++i)
    out << "  " << journal[i] << "\n";
  return out.str();
}

uint64_t env_number(const char *name, uint64_t fallback) {
  const char *v = g_getenv(name);
  return v != nullptr && *v != '\0' ? g_ascii_strtoull(v, nullptr, 0) : fallback;
}

double env_seconds(const char *name, double fallback) {
  const char *v = g_getenv(name);
  return v != nullptr && *v != '\0' ? g_ascii_strtod(v, nullptr) : fallback;
}

}  // namespace reliability
