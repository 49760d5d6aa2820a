// SPDX-License-Identifier: MIT
// A program under test, run as a user runs it: its own process, stdin to
// write commands to, stdout and stderr read line by line. Everything is
// driven from one GMainContext, which the waits iterate until their
// condition holds or their deadline passes; nothing sleeps.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spawn_program.h"

namespace vtest {

// Iterates ctx until done() or the timeout; returns done().
bool iterate_until(GMainContext *ctx, const std::function<bool()> &done,
                   std::chrono::milliseconds timeout);

// argv as it must be started: in a cross build, the emulator the tests run
// under (CMAKE_CROSSCOMPILING_EMULATOR) goes before the first program built
// for the target, be it argv[0] or the program a host tool runs (setpriv ...
// casing-probe). Host programs run as they are, and natively nothing
// changes. child applies it.
std::vector<std::string> emulated(std::vector<std::string> argv);

// An environment change for the child: a value, or nullopt to unset.
using env_change = sim::env_change;

// The sanitizers' options of this process for a child that runs as another
// user: a suppressions file they name lives in the clone, which that user
// may not be let into (a folder from mktemp -d is 0700), so the child gets a
// copy in dir, which it must be able to read. Empty without such options.
std::vector<env_change> sanitizer_env_for_another_user(const std::string &dir);

// A new GMainContext, the calling thread's thread-default context for as
// long as this lives: the context of children that go before it.
class thread_context {
 public:
  thread_context();
  ~thread_context();
  thread_context(const thread_context &) = delete;
  thread_context &operator=(const thread_context &) = delete;
  GMainContext *get() const { return ctx_; }

 private:
  GMainContext *ctx_;
};

class child {
 public:
  // Starts argv[0] (a path) with the caller's environment plus env. ctx must
  // be the calling thread's thread-default context for the child's lifetime.
  child(std::string label, const std::vector<std::string> &argv, const std::vector<env_change> &env,
        GMainContext *ctx);
  // Kills the process if it still runs and waits for it (bounded).
  ~child();
  child(const child &) = delete;
  child &operator=(const child &) = delete;

  const std::string &label() const { return label_; }

  // Writes line and a newline to the child's stdin. A write that fails (the
  // child has died: EPIPE) fails the test with a message, and gives false.
  bool send(const std::string &line);
  // Writes text as it is, with send's checks.
  bool write(const std::string &text);
  void close_stdin();
  void signal(int sig);

  // Waits for the next line of stdout (stderr) that contains text, searching
  // from the line after the previous match on that stream. Returns the line,
  // or nullopt if the deadline passed or the stream ended first.
  std::optional<std::string> expect_out(const std::string &text, std::chrono::milliseconds timeout);
  std::optional<std::string> expect_err(const std::string &text, std::chrono::milliseconds timeout);
  // Waits until each of texts is in some line of stdout from the line after
  // the previous match on, in any order (lines that different sources print,
  // such as the probe's own watch and the plugin's log, come in no fixed
  // order); the next expect starts after the last of them. False, with the
  // cursor where it was, if the deadline passed or the stream ended first.
  bool expect_out_all(const std::vector<std::string> &texts, std::chrono::milliseconds timeout);

  // Waits for the process to end: its exit status, 128 + the signal that
  // ended it, or nullopt when the deadline passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Waits for exit and for both streams to be read to their end.
  std::optional<int> finish(std::chrono::milliseconds timeout);

  std::string out() const;  // all of stdout so far, lines joined with '\n'
  std::string err() const;
  // All of stdout (stderr) so far, byte for byte as the child wrote it.
  const std::string &out_text() const { return out_.text; }
  const std::string &err_text() const { return err_.text; }
  const std::vector<std::string> &out_lines() const { return out_.lines; }
  // The command line, its status and both streams, for failure messages.
  std::string transcript() const;

 private:
  struct stream {
    child *owner = nullptr;
    GInputStream *in = nullptr;  // the process's pipe
    std::string text;            // all read so far
    std::size_t line_start = 0;  // where in text the line not yet ended starts
    std::vector<std::string> lines;
    std::size_t cursor = 0;  // where the next expect starts
    bool ended = false;
    bool reading = false;
  };

  void read_next(stream &s);
  static void on_read(GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_exit(GObject *source, GAsyncResult *result, gpointer data) noexcept;
  std::optional<std::string> expect(stream &s, const std::string &text,
                                    std::chrono::milliseconds timeout);

  std::string label_;
  std::string command_;
  GMainContext *ctx_;
  GSubprocess *proc_ = nullptr;     // owned
  GCancellable *cancel_ = nullptr;  // owned; stops the reads
  stream out_, err_;
  bool exited_ = false;
  bool waiting_ = false;
  int status_ = -1;
};

}  // namespace vtest
