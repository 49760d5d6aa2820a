// SPDX-License-Identifier: MIT
// The one way the tree starts a program: a test's program under test, a
// benchmark's helper process, the command casing-sim runs on its bus. GIO's
// GSubprocess, with the caller's environment changed as asked, and the
// program ended when the process that started it dies without ending it.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// An environment change for a started program: a value, or nullopt to unset.
using env_change = std::pair<std::string, std::optional<std::string>>;

// Starts argv (argv[0] a path, or a name looked up in PATH) with the pipes
// and streams that flags ask for and the caller's environment plus env. The
// program gets the default SIGPIPE, and SIGKILL when the thread that started
// it ends. Null, with error set, if it cannot be started.
GSubprocess *spawn(const std::vector<std::string> &argv, const std::vector<env_change> &env,
                   GSubprocessFlags flags, GError **error);

// How an ended program ended, as a shell reports it: its exit status, or 128
// + the signal that ended it.
int exit_status(GSubprocess *ended);

// The file descriptor of a pipe of a started program, for poll().
int pipe_fd(GInputStream *pipe);

}  // namespace sim
