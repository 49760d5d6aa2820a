// SPDX-License-Identifier: MIT
#include "presence_clock.h"

#include <glib.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "contract_lines.h"

// With the linker's --wrap option, calls to the plain name land in __wrap_ and __real_ names the
// original function. Both need C linkage so that the symbol names match exactly.
extern "C" void __real_vtest_syslog_record(int priority, const char *text) noexcept;
extern "C" void __wrap_vtest_syslog_record(int priority, const char *text) noexcept;

namespace reliability {
namespace {

struct store {
  std::mutex mu;
  std::vector<timed_line> lines;  // guarded by mu
  std::atomic<std::size_t> count{0};
};

store &the_store() {
  static store *s = new store;  // never destroyed: syslog may run late in exit
  return *s;
}

bool is_presence_line(int priority, const char *text) {
  namespace contract = velk::contract;
  const vtest::log_line line{priority, text};
  for (const contract::log_format *f : {&contract::name_appeared, &contract::name_lost,
                                        &contract::no_name, &contract::proxy_setup_failed}) {
    if (vtest::is_line_of(*f, line)) return true;
  }
  return false;
}

}  // namespace

std::vector<timed_line> presence_lines() {
  store &s = the_store();
  std::lock_guard lock(s.mu);
  return s.lines;
}

std::size_t presence_line_count() {
  return the_store().count.load();
}

}  // namespace reliability

extern "C" void __wrap_vtest_syslog_record(int priority, const char *text) noexcept {
  // The time is taken before the matching and the lock, so waiting for another thread does not
  // make the line look later.
  const int64_t now = g_get_monotonic_time();
  if (reliability::is_presence_line(priority, text)) {
    reliability::store &s = reliability::the_store();
    std::lock_guard lock(s.mu);
    s.lines.push_back({now, text});
    // The count is set after the push, so a reader who polls n without the lock then gets at least
    // n lines from presence_lines.
    s.count.store(s.lines.size());
  }
  // The line goes on after the lock is released.
  __real_vtest_syslog_record(priority, text);
}
