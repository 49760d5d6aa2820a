// SPDX-License-Identifier: MIT
#include "syslog_capture.h"

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

// Defined by syslog_hooks.c when it is linked in; weak so that the library
// can tell when it is not.
extern "C" __attribute__((weak)) int vtest_syslog_hooks_bound(void);

namespace vtest {
namespace {

// Lines arrive from any thread (the plugin's readers run in several).
struct capture {
  std::mutex mu;
  std::vector<log_line> lines;  // guarded by mu
  // The slow syslog; guarded by mu.
  std::optional<log_line> hold;  // the line to hold its caller at, until taken
  bool held = false;             // a caller is held now
  bool release = false;
  std::condition_variable released;
};

capture &the_capture() {
  static capture *c = new capture;  // never destroyed: syslog may run late in exit
  return *c;
}

}  // namespace

std::string priority_name(int priority) {
  static const char *const names[] = {"LOG_EMERG",   "LOG_ALERT",  "LOG_CRIT", "LOG_ERR",
                                      "LOG_WARNING", "LOG_NOTICE", "LOG_INFO", "LOG_DEBUG"};
  std::string out = names[priority & LOG_PRIMASK];
  if (const int facility = priority & LOG_FACMASK; facility != 0) {
    out += "|facility " + std::to_string(facility >> 3);
  }
  return out;
}

std::ostream &operator<<(std::ostream &os, const log_line &line) {
  return os << priority_name(line.priority) << " \"" << line.text << '"';
}

std::vector<log_line> captured_log() {
  capture &c = the_capture();
  std::lock_guard lock(c.mu);
  return c.lines;
}

void clear_captured_log() {
  capture &c = the_capture();
  std::lock_guard lock(c.mu);
  c.lines.clear();
}

std::string format_log(const std::vector<log_line> &lines) {
  if (lines.empty()) return "  (no syslog line)\n";
  std::ostringstream out;
  for (const auto &line : lines) out << "  " << line << '\n';
  return out.str();
}

void hold_next_line(const log_line &line) {
  capture &c = the_capture();
  std::lock_guard lock(c.mu);
  c.hold = line;
  c.release = false;
}

bool line_held() {
  capture &c = the_capture();
  std::lock_guard lock(c.mu);
  return c.held;
}

void release_held_line() {
  capture &c = the_capture();
  {
    std::lock_guard lock(c.mu);
    c.hold.reset();
    c.release = true;
  }
  c.released.notify_all();
}

bool syslog_capture_bound() {
  return vtest_syslog_hooks_bound != nullptr && vtest_syslog_hooks_bound() != 0;
}

}  // namespace vtest

extern "C" void vtest_syslog_record(int priority, const char *text) noexcept {
  vtest::capture &c = vtest::the_capture();
  std::unique_lock lock(c.mu);
  c.lines.push_back({priority, text});
  if (c.hold && *c.hold == c.lines.back()) {
    c.hold.reset();
    c.held = true;
    c.released.wait(lock, [&c] { return c.release; });
    c.held = false;
  }
}
