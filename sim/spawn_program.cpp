// SPDX-License-Identifier: MIT
#include "spawn_program.h"

#include <gio/gunixinputstream.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace sim {

namespace {

// A starter that dies without ending its program must not leave it running.
void die_with_parent(gpointer parent) noexcept {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after prctl: a parent that died before the request sends no signal, but then the
  // parent pid has already changed.
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(127);
  // A starter may ignore SIGPIPE; the program gets the default.
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace

GSubprocess *spawn(const std::vector<std::string> &argv, const std::vector<env_change> &env,
                   GSubprocessFlags flags, GError **error) {
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(flags);
  // getpid runs here, in the starter, and gives the child the pid to compare with.
  g_subprocess_launcher_set_child_setup(launcher, die_with_parent, GINT_TO_POINTER(getpid()),
                                        nullptr);
  for (const auto &[name, value] : env) {
    // An empty string still sets the variable; only nullopt removes it.
    if (value)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, name.c_str());
  }
  // Borrows the strings of argv, which outlive the spawn call.
  std::vector<const char *> args;
  for (const auto &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  return g_subprocess_launcher_spawnv(launcher, args.data(), error);
}

// Call it only once the program has been waited for. A program killed by SIGKILL (9) gives 137.
int exit_status(GSubprocess *ended) {
  if (g_subprocess_get_if_exited(ended)) return g_subprocess_get_exit_status(ended);
  if (g_subprocess_get_if_signaled(ended)) return 128 + g_subprocess_get_term_sig(ended);
  return 1;
}

// The stream still owns the descriptor, so the caller must not close it.
int pipe_fd(GInputStream *pipe) {
  return g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(pipe));
}

}  // namespace sim
