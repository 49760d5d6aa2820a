// SPDX-License-Identifier: MIT
// A key file value's escapes, checked before GKeyFile unescapes it: GLib's
// GKeyFile (2.74 and later) sets a second bad escape's GError over the
// first one's, a GLib warning that G_DEBUG=fatal-warnings and the fuzz
// targets turn fatal. Headers only.
#pragma once

#include <cstring>
#include <string>

namespace velk {

// The first escape of raw (a value as g_key_file_get_value gives it) that
// GKeyFile would refuse, described; empty when there is none. A list also
// takes "\;".
inline std::string key_file_escape_problem(const char *raw, bool list = false) {
  const char *known = list ? "sntr\\;" : "sntr\\";
  for (const char *p = raw ? std::strchr(raw, '\\') : nullptr; p; p = std::strchr(p + 2, '\\')) {
    if (p[1] == '\0' || !std::strchr(known, p[1]))
      return "'" + std::string(p, p[1] ? 2 : 1) + "' is not an escape (\\s, \\n, \\t, \\r, \\\\" +
             (list ? ", \\;)" : ")");
  }
  return {};
}

}  // namespace velk
