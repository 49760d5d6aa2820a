// SPDX-License-Identifier: MIT
// kcasd's log: one line per event on stderr, which the journal takes with
// its priority when systemd started us (a "<N>" prefix), and which a
// terminal or a test reads as plain text.
#pragma once

#include <glib.h>
#include <syslog.h>

namespace kcasd {

void log(int priority, const char *format, ...) G_GNUC_PRINTF(2, 3);

}  // namespace kcasd
