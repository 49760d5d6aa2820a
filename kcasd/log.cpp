// SPDX-License-Identifier: MIT
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kcasd {

void log(int priority, const char *format, ...) {
  // journald sets JOURNAL_STREAM for a unit whose stderr it reads; it then
  // takes a leading <N> as the line's priority.
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  if (journal)
    std::fprintf(stderr, "<%d>%s\n", priority, text);
  else
    std::fprintf(stderr, "kcasd: %s\n", text);
  std::fflush(stderr);
}

}  // namespace kcasd
