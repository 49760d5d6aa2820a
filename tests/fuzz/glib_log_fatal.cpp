// SPDX-License-Identifier: MIT
// A GLib warning or critical is a finding: the line is printed and the
// target aborts, which libFuzzer reports with the input (G_DEBUG's
// fatal-warnings would raise SIGTRAP instead, which it does not catch).
#include <glib.h>

#include <cstdlib>

namespace {

GLogWriterOutput write_or_abort(GLogLevelFlags level, const GLogField *fields, gsize n,
                                gpointer data) noexcept {
  const GLogWriterOutput out = g_log_writer_standard_streams(level, fields, n, data);
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_writer_func(write_or_abort, nullptr, nullptr);
  return 0;
}
