// SPDX-License-Identifier: MIT
/* casing-probe's end of its own syslog (syslog-interpose.c): the probe sees
 * each of the plugin's lines, which tells it how the plugin's service links
 * stand, and passes it on to the system log as any host would.
 *
 * No <syslog.h>: with _FORTIFY_SOURCE it would turn vsyslog into a wrapper. */
#include <stdarg.h>

#include "syslog-interpose.h"

void vsyslog(int priority, const char *format, va_list args);

/* In casing-probe.cpp. */
void casing_probe_plugin_log(int priority, const char *text);
int casing_probe_log_bound(void);

/* libc's vsyslog: the interposer defines none. */
static void pass_on(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

void velk_syslog_take(int priority, const char *text) {
  casing_probe_plugin_log(priority, text);
  pass_on(priority, "%s", text);
}

/* True when the process's syslog is the interposed one. */
int casing_probe_log_bound(void) {
  return velk_syslog_interposed();
}
