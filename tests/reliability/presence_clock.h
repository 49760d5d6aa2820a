// SPDX-License-Identifier: MIT
// The plugin's presence lines with the time they were logged.
//
// The load test links the syslog hooks with --wrap=vtest_syslog_record, so
// every captured line passes through here first; presence lines ("Name ...
// appeared", "Lost name", "No name", "Error when setting up DBus proxy") are
// kept with a monotonic timestamp, all lines go on to the capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

struct timed_line {
  int64_t at_us;  // g_get_monotonic_time() when logged
  std::string text;
};

// Presence lines logged so far, oldest first. Cheap to poll: presence_line_count.
std::vector<timed_line> presence_lines();
std::size_t presence_line_count();

}  // namespace reliability
