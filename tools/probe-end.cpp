// SPDX-License-Identifier: MIT
#include "probe-end.h"

#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "probe-host.h"

namespace probe {

namespace {

// How long a watch has to stop by itself (slot 1, its last line) before the
// guard ends it: short, since the end must come within a second.
constexpr int watch_grace_ms = 300;

// Who ends the process: nobody yet, the main thread, or the guard.
enum class ender { nobody, main_thread, guard };
std::atomic<ender> end_owner{ender::nobody};

bool guard_claims_end() {
  ender expected = ender::nobody;
  return end_owner.compare_exchange_strong(expected, ender::guard);
}

[[noreturn]] void park() {
  for (;;) pause();  // the guard is ending the process
}

// The stop a watch asked for (guard_on_stop), and a signal that came before.
std::mutex stop_mutex;
stop_function stop_fn = nullptr;     // guarded by stop_mutex
void *stop_data = nullptr;           // guarded by stop_mutex
const char *stop_pending = nullptr;  // guarded by stop_mutex

const char *signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// In the main context: the watch's stop.
gboolean run_stop(gpointer) noexcept {
  stop_function fn;
  void *data;
  const char *name;
  {
    std::lock_guard hold(stop_mutex);
    fn = stop_fn;
    data = stop_data;
    name = stop_pending;
  }
  if (fn && name) fn(name, data);
  return G_SOURCE_REMOVE;
}

// Asks the watch in the main context, by an idle source: g_main_context_invoke
// would run the stop in this thread whenever no thread holds the context.
void ask_watch_to_stop(const char *name) {
  bool registered;
  {
    std::lock_guard hold(stop_mutex);
    stop_pending = name;
    registered = stop_fn != nullptr;
  }
  if (!registered) return;
  GSource *idle = g_idle_source_new();
  g_source_set_callback(idle, run_stop, nullptr, nullptr);
  g_source_attach(idle, g_main_context_default());
  g_source_unref(idle);
}

// A single run ends by the signal, as it would without the guard, so that a
// shell sees it.
[[noreturn]] void end_by_signal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached
}

// The one line of a failed output, and its status.
[[noreturn]] void end_unwritten(int error) {
  complain("cannot write to stdout: %s", error != 0 ? g_strerror(error) : "a write failed");
  _exit(exit_output);
}

// The next signal, or 0 when ms (-1: no limit) passed first or stdout's
// reader has gone (then *gone is set).
int next_event(int signals, bool watch_stdout, int ms, bool *gone) {
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const int n = poll(fds, watch_stdout ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (watch_stdout && fds[1].revents != 0) {
      *gone = true;
      return 0;
    }
    signalfd_siginfo info;
    if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      return static_cast<int>(info.ssi_signo);
  }
}

// The watch's last line and status 0, without slot 1. The caller has
// claimed the end. The stream's lock may be held by a thread blocked in a
// write: then the line is not safe to add, and the status says enough.
[[noreturn]] void write_last_line(const char *signal_name) {
  if (ftrylockfile(stdout) == 0) {
    const std::string line =
        stamped_text(g_get_real_time(), std::string("stopped by ") + signal_name);
    const bool failed = std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0;
    if (failed) end_unwritten(errno);
  }
  _exit(exit_ok);
}

// Returns once the main thread has taken the end.
void guard(int signals, bool watching) {
  for (;;) {
    bool gone = false;
    int sig = next_event(signals, watching, -1, &gone);
    if (sig == 0 && !gone) continue;
    if (watching && !gone) {
      ask_watch_to_stop(signal_name(sig));
      // Its grace; a second signal or a reader that goes cuts it short.
      const int again = next_event(signals, true, watch_grace_ms, &gone);
      if (again != 0) sig = again;
    }
    if (!guard_claims_end()) return;
    if (gone) end_unwritten(EPIPE);  // as the next write would fail
    if (watching) write_last_line(signal_name(sig));
    end_by_signal(sig);
  }
}

void close_stdout() noexcept {
  claim_end();
  errno = 0;
  // An earlier write that failed leaves stdout's error mark; fflush tries
  // what is left again and says why.
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  int error = errno;
  if (std::fclose(stdout) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (failed) end_unwritten(error);
}

// Whether the probe was started with sig ignored, as a shell starts a job in
// the background without job control.
bool started_ignoring(int sig) {
  struct sigaction was {};
  return sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
}

}  // namespace

void check_output_at_exit() {
  signal(SIGPIPE, SIG_IGN);
  std::atexit(close_stdout);
}

void start_guard(bool watching) {
  sigset_t set;
  sigemptyset(&set);
  // A single run leaves a signal ignored that it was started ignoring, as
  // it did before it took them; a watch takes both.
  for (const int sig : {SIGINT, SIGTERM})
    if (watching || !started_ignoring(sig)) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) {
    // Without it the signals keep their default action, which ends the
    // probe too, only without the watch's last line.
    complain("cannot take SIGINT and SIGTERM: %s", g_strerror(errno));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  std::thread(guard, signals, watching).detach();
}

void guard_on_stop(stop_function stop, void *data) {
  const char *pending;
  {
    std::lock_guard hold(stop_mutex);
    stop_fn = stop;
    stop_data = data;
    pending = stop_pending;
  }
  if (stop && pending) stop(pending, data);
}

void claim_end() {
  ender expected = ender::nobody;
  if (end_owner.compare_exchange_strong(expected, ender::main_thread)) return;
  if (expected == ender::main_thread) return;
  park();
}

void end_watch(const char *signal_name) {
  claim_end();
  write_last_line(signal_name);
}

void end_output_failed(int error) {
  claim_end();
  end_unwritten(error);
}

}  // namespace probe
