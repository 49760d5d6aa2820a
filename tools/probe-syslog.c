// SPDX-License-Identifier: MIT
/* The plugin logs with syslog() only. casing-probe exports its own syslog
 * (and the _FORTIFY_SOURCE entry point), so that the plugin's calls bind here:
 * the probe sees each line, which tells it how the plugin's service links
 * stand, and passes it on to the system log as any host would.
 *
 * No <syslog.h>: with _FORTIFY_SOURCE it would turn syslog into a wrapper. */
#define _GNU_SOURCE /* vasprintf, RTLD_DEFAULT */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void syslog(int priority, const char *format, ...);
void __syslog_chk(int priority, int flag, const char *format, ...);
void vsyslog(int priority, const char *format, va_list args);

/* In casing-probe.cpp. */
void casing_probe_plugin_log(int priority, const char *text);
int casing_probe_log_bound(void);

/* The plugin's arguments can be GLib's own memory, handed over between
 * GLib's threads (a GError made in GDBus's worker thread, logged in the
 * caller's): ThreadSanitizer cannot see GLib's locks, so formatting them here
 * is not checked. The probe's own accesses stay checked. */
#if defined(__SANITIZE_THREAD__)
void __tsan_ignore_thread_begin(void);
void __tsan_ignore_thread_end(void);
#define UNCHECKED_BEGIN() __tsan_ignore_thread_begin()
#define UNCHECKED_END() __tsan_ignore_thread_end()
#else
#define UNCHECKED_BEGIN() ((void)0)
#define UNCHECKED_END() ((void)0)
#endif

static void take(int priority, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char *text = NULL;
  UNCHECKED_BEGIN();
  const int formatted = vasprintf(&text, format, copy);
  UNCHECKED_END();
  if (formatted >= 0) {
    casing_probe_plugin_log(priority, text);
    free(text);
  }
  va_end(copy);
  vsyslog(priority, format, args); /* libc's: this file defines none */
}

void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  take(priority, format, args);
  va_end(args);
}

void __syslog_chk(int priority, int flag, const char *format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  take(priority, format, args);
  va_end(args);
}

/* True when the process's syslog is the one above. */
int casing_probe_log_bound(void) {
  void *symbol = dlsym(RTLD_DEFAULT, "syslog");
  void (*bound)(int, const char *, ...) = NULL;
  memcpy(&bound, &symbol, sizeof bound); /* object to function pointer, as POSIX allows */
  return bound == syslog;
}
