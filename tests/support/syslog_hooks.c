// SPDX-License-Identifier: MIT
/* syslog for the test executable (common/syslog-interpose.c): every line goes
 * to vtest_syslog_record.
 *
 * Linked into the executable as object files (never dropped like an unused
 * archive member) and exported with it, so that the plugin's syslog calls bind
 * there. */
#include "syslog-interpose.h"

void vtest_syslog_record(int priority, const char *text);
int vtest_syslog_hooks_bound(void);

void velk_syslog_take(int priority, const char *text) {
  vtest_syslog_record(priority, text);
}

/* True when the process's syslog is the interposed one. */
int vtest_syslog_hooks_bound(void) {
  return velk_syslog_interposed();
}
