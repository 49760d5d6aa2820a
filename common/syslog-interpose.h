// SPDX-License-Identifier: MIT
/* A program's own syslog, for the plugin it loads: the plugin logs with
 * syslog() only, so a host that defines and exports syslog (and the
 * _FORTIFY_SOURCE entry points) sees every line. syslog-interpose.c is that
 * definition, compiled into each program that wants the lines (casing-probe,
 * the test executables); the program says what becomes of a line.
 *
 * No <syslog.h> in syslog-interpose.c: with _FORTIFY_SOURCE it would turn
 * syslog into a wrapper. libc's vsyslog stays libc's. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by the program: one line of the plugin's, formatted. */
void velk_syslog_take(int priority, const char *text);

/* True when the process's syslog is the interposed one, i.e. the executable
 * exports it. */
int velk_syslog_interposed(void);

#ifdef __cplusplus
}
#endif
