// SPDX-License-Identifier: MIT
// The syslog lines of the process, captured at the call site.
//
// The hooks (syslog_hooks.c, the OBJECT library velk-test-syslog-hooks) define
// syslog, vsyslog, __syslog_chk and __vsyslog_chk in the executable, which must
// export them (ENABLE_EXPORTS): the plugin's calls then bind to them instead of
// libc's, and every line lands here instead of in the system log.
#pragma once

#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

namespace vtest {

struct log_line {
  int priority = 0;  // as passed: level, plus a facility if the caller gave one
  std::string text;  // formatted

  int level() const { return priority & LOG_PRIMASK; }
  bool operator==(const log_line &) const = default;
};

// "LOG_ERR", "LOG_DEBUG", ... or the number.
std::string priority_name(int priority);
std::ostream &operator<<(std::ostream &os, const log_line &line);

// Every line captured since start or since the last clear, oldest first.
std::vector<log_line> captured_log();
void clear_captured_log();
// One line per entry, for failure messages.
std::string format_log(const std::vector<log_line> &lines);

// A slow syslog: the next thread that logs a line equal to line is held in
// its syslog call, after the line is captured, until release_held_line().
// line_held() is true while a thread is held there.
void hold_next_line(const log_line &line);
bool line_held();
void release_held_line();

// True when the hooks are linked into the executable and are the process's
// syslog: without them the plugin's lines would go to the real system log.
bool syslog_capture_bound();

}  // namespace vtest

// Called by the hooks with each formatted line.
extern "C" void vtest_syslog_record(int priority, const char *text) noexcept;
