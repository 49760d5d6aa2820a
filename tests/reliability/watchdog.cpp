// SPDX-License-Identifier: MIT
#include "watchdog.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace reliability {

// The thread is the last member, so the mutex, the condition variable and done_ exist before watch
// uses them.
watchdog::watchdog(std::chrono::seconds bound, std::string what)
    : what_(std::move(what)), thread_([this, bound] { watch(bound); }) {}

watchdog::~watchdog() {
  {
    // Setting done_ under the lock keeps the wake-up from falling between watch's check of it and
    // its sleep.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void watchdog::watch(std::chrono::seconds bound) noexcept {
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping too, so a watchdog destroyed at once does not wait
  // for its bound. On a timeout the lock stays held, and a destructor that starts now blocks until
  // the abort.
  if (cv_.wait_for(lock, bound, [this] { return done_; })) return;
  fprintf(stderr, "\nwatchdog: %s still running after %lld s: stuck; stacks follow\n",
          what_.c_str(), static_cast<long long>(bound.count()));
  dump_all_stacks();
  fprintf(stderr, "watchdog: aborting\n");
  fflush(stderr);
  abort();
}

void dump_all_stacks() noexcept {
  fflush(stdout);
  fflush(stderr);
  // A Yama-restricted kernel lets only an ancestor attach; allow our helper.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  // -nx skips gdb's init files, and -batch makes it quit after the commands.
  const char *argv[] = {"gdb",
                        "-nx",
                        "-batch",
                        "-p",
                        pid.c_str(),
                        "-ex",
                        "set pagination off",
                        "-ex",
                        "thread apply all bt",
                        nullptr};
  // gdb's own output goes to stderr with ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = 0;
  // posix_spawnp returns the error number, so rc and not errno goes to strerror.
  const int rc = posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "watchdog: cannot run gdb (%s); no stacks\n", strerror(rc));
    return;
  }
  int status = 0;
  // gdb must finish before the caller aborts, or the stacks would be cut short; a signal only
  // restarts the wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace reliability
