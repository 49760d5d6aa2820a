// SPDX-License-Identifier: MIT
/* syslog for the test executable: every line goes to vtest_syslog_record.
 *
 * Linked into the executable as an object file (never dropped like an unused
 * archive member) and exported with it, so that the plugin's syslog calls bind
 * here. Both the plain and the _FORTIFY_SOURCE entry points are covered, as
 * the plugin may be built either way. */
#define _GNU_SOURCE /* RTLD_DEFAULT */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void vtest_syslog_record(int priority, const char *text);

void syslog(int priority, const char *format, ...);
void vsyslog(int priority, const char *format, va_list args);
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list args);
int vtest_syslog_hooks_bound(void);

void vsyslog(int priority, const char *format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    vtest_syslog_record(priority, "(unformattable syslog line)");
  } else if ((size_t)length < sizeof small) {
    vtest_syslog_record(priority, small);
  } else {
    char *large = malloc((size_t)length + 1);
    if (large == NULL) {
      vtest_syslog_record(priority, "(syslog line too long for memory)");
    } else {
      vsnprintf(large, (size_t)length + 1, format, again);
      vtest_syslog_record(priority, large);
      free(large);
    }
  }
  va_end(again);
}

void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list args) {
  (void)flag;
  vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char *format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

/* True when the process's syslog is this one, i.e. the executable exports it. */
int vtest_syslog_hooks_bound(void) {
  void *symbol = dlsym(RTLD_DEFAULT, "syslog");
  void (*bound)(int, const char *, ...) = NULL;
  memcpy(&bound, &symbol, sizeof bound); /* object to function pointer, as POSIX allows */
  return bound == syslog;
}
