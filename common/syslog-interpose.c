// SPDX-License-Identifier: MIT
#define _GNU_SOURCE /* RTLD_DEFAULT */
#include "syslog-interpose.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void syslog(int priority, const char *format, ...);
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list args);

/* The plugin's arguments can be GLib's own memory, handed over between
 * GLib's threads (a GError made in GDBus's worker thread, logged in the
 * caller's): ThreadSanitizer cannot see GLib's locks, so formatting them here
 * is not checked. The program's own accesses stay checked. */
#if defined(__SANITIZE_THREAD__)
void __tsan_ignore_thread_begin(void);
void __tsan_ignore_thread_end(void);
#define UNCHECKED_BEGIN() __tsan_ignore_thread_begin()
#define UNCHECKED_END() __tsan_ignore_thread_end()
#else
#define UNCHECKED_BEGIN() ((void)0)
#define UNCHECKED_END() ((void)0)
#endif

/* A line of ordinary length is formatted on the stack: a test that makes
 * allocations fail still sees it. */
static void take(int priority, const char *format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  UNCHECKED_BEGIN();
  const int length = vsnprintf(small, sizeof small, format, args);
  UNCHECKED_END();
  if (length < 0) {
    velk_syslog_take(priority, "(unformattable syslog line)");
  } else if ((size_t)length < sizeof small) {
    velk_syslog_take(priority, small);
  } else {
    char *large = malloc((size_t)length + 1);
    if (large == NULL) {
      velk_syslog_take(priority, "(syslog line too long for memory)");
    } else {
      UNCHECKED_BEGIN();
      vsnprintf(large, (size_t)length + 1, format, again);
      UNCHECKED_END();
      velk_syslog_take(priority, large);
      free(large);
    }
  }
  va_end(again);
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

void __vsyslog_chk(int priority, int flag, const char *format, va_list args) {
  (void)flag;
  take(priority, format, args);
}

int velk_syslog_interposed(void) {
  void *symbol = dlsym(RTLD_DEFAULT, "syslog");
  void (*bound)(int, const char *, ...) = NULL;
  memcpy(&bound, &symbol, sizeof bound); /* object to function pointer, as POSIX allows */
  return bound == syslog;
}
