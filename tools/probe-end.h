// SPDX-License-Identifier: MIT
// How the probe ends: when asked, whatever the main thread is blocked in,
// and never with its output lost silently.
//
// SIGINT and SIGTERM are blocked in every thread and taken by a thread of
// their own, the guard: the main thread may be blocked for long in the
// plugin (a slot's call, or the plugin's synchronous proxy build in the main
// context, where GIO waits up to 25 s for a GetAll) or in GIO (a bus that
// accepts the connection and never speaks). The guard also sees a reader of
// the watch's stdout that has gone. stdout is flushed and closed at exit, and
// a write that failed there or before ends the probe with exit_output and one
// line on stderr.
#pragma once

namespace probe {

// First in main, before any thread: ignores SIGPIPE (a write to a pipe
// without reader fails with EPIPE instead) and has stdout flushed and closed
// at exit, a failure reported.
void check_output_at_exit();

// Before any thread (so that every thread started later inherits the mask):
// blocks SIGINT and SIGTERM and starts the guard. A single run (watching
// false) then ends by the signal at once. A watch is asked to stop through
// guard_on_stop, and ended by the guard as end_watch ends it if it has not
// ended within a short grace, or at once on a second signal; its stdout
// losing its reader ends it at once, as a failed write does.
void start_guard(bool watching);

// --watch: stop is called in the default main context, with the signal's
// name ("SIGINT", "SIGTERM"), when one comes; at once when one came before.
using stop_function = void (*)(const char *signal_name, void *data);
void guard_on_stop(stop_function stop, void *data);

// Main thread, once its last output is written (a single run's answer, the
// watch's last line about to be): from here on the guard leaves the end to
// the main thread and ignores signals. Does not return when the guard is
// ending the process already.
void claim_end();

// The watch's last line, "stopped by SIGNAL_NAME", and exit status 0, without
// slot 1: for a slot that blocks in another thread. Main thread.
[[noreturn]] void end_watch(const char *signal_name);

// A write to stdout failed with error (an errno value): one line on stderr,
// exit_output. Main thread.
[[noreturn]] void end_output_failed(int error);

}  // namespace probe
