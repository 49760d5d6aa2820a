// SPDX-License-Identifier: MIT
// The plugin's log lines as a host's syslog receives them, built from the
// contract's formats: a test that expects a line never spells it out.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "contract.h"
#include "syslog_capture.h"

namespace vtest {

// The line of format f with the arguments after the tag (all strings).
template <class... Args>
log_line expected_line(const velk::contract::log_format &f, Args... args) {
  static_assert((std::is_convertible_v<Args, const char *> && ...), "every argument is a string");
  g_autofree char *text =
      g_strdup_printf(f.format, velk::contract::log_tag, static_cast<const char *>(args)...);
  return {f.level, text};
}

log_line appeared_line(const char *bus_name);
log_line lost_line(const char *bus_name);
log_line no_name_line(const char *bus_name);
log_line proxy_down_line();
log_line out_of_memory_line();
log_line call_failed_line(const char *message);
// A service's presence line: "appeared" or "Lost name".
log_line presence_line(const velk::contract::service_address &service, bool present);

// The text of f's lines up to its one argument after the tag (all of it for
// a format without one).
std::string line_prefix(const velk::contract::log_format &f);
// Whether line could have been logged with f: its level, and its text with
// any argument after the tag (at most one).
bool is_line_of(const velk::contract::log_format &f, const log_line &line);

// Captured lines equal to line, and of format f.
std::size_t count_lines(const log_line &line);
std::size_t count_lines_of(const velk::contract::log_format &f);

}  // namespace vtest
