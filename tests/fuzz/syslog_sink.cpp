// SPDX-License-Identifier: MIT
// The plugin's syslog lines, formatted by tests/support's hooks (so that a
// format and its arguments are checked under the sanitizers) and dropped.
extern "C" void vtest_syslog_record(int, const char *) {}
