/*
 * Runs a program under test as a subprocess and gathers its output line by line while the test
 * waits. Nothing here uses a thread: lines and the exit status arrive through GLib callbacks,
 * which run only while a wait iterates the main context. Each callback updates the state shared
 * with the waits, and the waits check that state between iterations. GLib delivers to the
 * thread-default context of the moment an operation starts, so the context passed in must be the
 * thread-default one for as long as the child is used.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace e2e {

namespace {

gboolean set_flag(gpointer flag) noexcept {
  *static_cast<bool *>(flag) = true;
  return G_SOURCE_REMOVE;
}

std::string join(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) {
    if (!s.empty()) s += '\n';
    s += l;
  }
  return s;
}

// A test process that dies without its destructors must not leave its
// children running.
void die_with_parent(gpointer parent) noexcept {
  // Ask for the signal first, then check the parent: a parent that died before the prctl sends no
  // signal, but getppid() then no longer gives its pid. _exit skips the exit handlers copied from
  // the test process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(127);
}

}  // namespace

// Returns at once if done already holds, so a zero timeout serves as a plain check. Otherwise each
// blocking iteration is followed by another look at done. The timer is attached to the same
// context, so it also wakes an iteration in which nothing else happens.
bool iterate_until(GMainContext *ctx, const std::function<bool()> &done,
                   std::chrono::milliseconds timeout) {
  if (done()) return true;
  bool expired = false;
  GSource *deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(deadline, set_flag, &expired, nullptr);
  g_source_attach(deadline, ctx);
  while (!done() && !expired) g_main_context_iteration(ctx, TRUE);
  // The source holds the address of the local expired, so it must leave the context before this
  // function returns.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  return done();
}

// Starts the program and both reads. The callbacks keep pointers to this object and its streams,
// so it must stay at one address until the destructor has seen them finish.
child::child(std::string label, const std::vector<std::string> &argv,
             const std::vector<env_change> &env, GMainContext *ctx)
    : label_(std::move(label)), ctx_(ctx), cancel_(g_cancellable_new()) {
  for (const auto &a : argv) command_ += (command_.empty() ? "" : " ") + a;
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE));
  // getpid() is evaluated here, in the parent, and gives the forked child the pid to compare with
  // its getppid().
  g_subprocess_launcher_set_child_setup(launcher, die_with_parent, GINT_TO_POINTER(getpid()),
                                        nullptr);
  for (const auto &[name, value] : env) {
    // An entry without a value removes the variable from the inherited environment.
    if (value)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, name.c_str());
  }
  std::vector<const char *> args;
  for (const auto &a : argv) args.push_back(a.c_str());
  // spawnv finds the end of the arguments by this null; the other pointers borrow from argv.
  args.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  proc_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  if (!proc_) {
    // Reported through the transcript and the waits, which fail at once.
    err_.lines.push_back(std::string("cannot start: ") + error->message);
    out_.ended = err_.ended = exited_ = true;
    status_ = 127;
    return;
  }
  out_.owner = err_.owner = this;
  out_.in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
  err_.in = g_data_input_stream_new(g_subprocess_get_stderr_pipe(proc_));
  read_next(out_);
  read_next(err_);
  waiting_ = true;
  g_subprocess_wait_async(proc_, cancel_, on_exit, this);
}

child::~child() {
  if (proc_ && !exited_) g_subprocess_force_exit(proc_);
  // The process is gone or going: its pipes end and the wait completes.
  iterate_until(
      ctx_, [this] { return !waiting_ && !out_.reading && !err_.reading; },
      std::chrono::seconds(10));
  // Killing the child may not end the reads, since a process it started can hold the pipes open.
  // Cancelled operations still report through their callbacks, hence the second wait.
  g_cancellable_cancel(cancel_);
  iterate_until(
      ctx_, [this] { return !waiting_ && !out_.reading && !err_.reading; },
      std::chrono::seconds(10));
  if (waiting_ || out_.reading || err_.reading) {
    // A callback would still reach this object; better a loud end than that.
    std::fprintf(stderr, "e2e: %s did not let go of its pipes\n", label_.c_str());
    std::abort();
  }
  g_clear_object(&out_.in);
  g_clear_object(&err_.in);
  g_clear_object(&proc_);
  g_clear_object(&cancel_);
}

void child::read_next(stream &s) {
  s.reading = true;
  g_data_input_stream_read_line_async(s.in, G_PRIORITY_DEFAULT, cancel_, on_line, &s);
}

// Keeps one read pending per stream by starting the next after each line. End of file, an error
// and cancellation all give a null line, which ends the stream.
void child::on_line(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto &s = *static_cast<stream *>(data);
  s.reading = false;
  g_autoptr(GError) error = nullptr;
  gsize length = 0;
  g_autofree char *line =
      g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
  if (!line) {
    s.ended = true;
    return;
  }
  s.lines.emplace_back(line, length);
  s.owner->read_next(s);
}

void child::on_exit(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto &c = *static_cast<child *>(data);
  // Cleared before the result is looked at, because the destructor waits for this even when the
  // wait was cancelled.
  c.waiting_ = false;
  g_autoptr(GError) error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) return;
  GSubprocess *p = G_SUBPROCESS(source);
  c.exited_ = true;
  if (g_subprocess_get_if_exited(p))
    c.status_ = g_subprocess_get_exit_status(p);
  else if (g_subprocess_get_if_signaled(p))
    c.status_ = 128 + g_subprocess_get_term_sig(p);
}

void child::send(const std::string &line) {
  if (!proc_) return;
  GOutputStream *in = g_subprocess_get_stdin_pipe(proc_);
  const std::string text = line + "\n";
  g_autoptr(GError) error = nullptr;
  // A few bytes into a pipe that the child reads: this does not block.
  if (!g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, &error) ||
      !g_output_stream_flush(in, nullptr, &error))
    err_.lines.push_back("(e2e: cannot write to stdin: " + std::string(error->message) + ")");
}

void child::close_stdin() {
  if (proc_) g_output_stream_close(g_subprocess_get_stdin_pipe(proc_), nullptr, nullptr);
}

void child::signal(int sig) {
  if (proc_ && !exited_) g_subprocess_send_signal(proc_, sig);
}

// The cursor lives in the stream, so lines passed over by one call are not searched by the next. A
// stream that has ended stops the wait early, and without a match the result is empty.
std::optional<std::string> child::expect(stream &s, const std::string &text,
                                         std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  auto look = [&] {
    for (; s.cursor < s.lines.size(); ++s.cursor) {
      if (s.lines[s.cursor].find(text) != std::string::npos) {
        found = s.lines[s.cursor++];
        return true;
      }
    }
    return s.ended;
  };
  iterate_until(ctx_, look, timeout);
  return found;
}

std::optional<std::string> child::expect_out(const std::string &text,
                                             std::chrono::milliseconds timeout) {
  return expect(out_, text, timeout);
}

std::optional<std::string> child::expect_err(const std::string &text,
                                             std::chrono::milliseconds timeout) {
  return expect(err_, text, timeout);
}

std::optional<int> child::wait_exit(std::chrono::milliseconds timeout) {
  if (!iterate_until(
          ctx_, [this] { return exited_; }, timeout))
    return std::nullopt;
  return status_;
}

// Exit can be noticed before the last lines are read, so this also waits for both streams to end.
// Use it rather than wait_exit before examining the complete output.
std::optional<int> child::finish(std::chrono::milliseconds timeout) {
  if (!iterate_until(
          ctx_, [this] { return exited_ && out_.ended && err_.ended; }, timeout))
    return std::nullopt;
  return status_;
}

std::string child::out() const {
  return join(out_.lines);
}
std::string child::err() const {
  return join(err_.lines);
}

std::string child::transcript() const {
  std::string t = "---- " + label_ + ": " + command_ + "\n";
  t += exited_ ? "status " + std::to_string(status_) + "\n" : "still running\n";
  // The newest lines: a watch or a journal can say a lot.
  constexpr std::size_t keep = 200;
  for (const auto *s : {&out_, &err_}) {
    const char *tag = s == &out_ ? "  out| " : "  err| ";
    // With 250 lines, from is 50: a note counts 50 earlier lines and the last 200 follow.
    const std::size_t from = s->lines.size() > keep ? s->lines.size() - keep : 0;
    if (from) t += tag + std::string("(") + std::to_string(from) + " earlier lines)\n";
    for (std::size_t i = from; i < s->lines.size(); ++i) t += tag + s->lines[i] + "\n";
  }
  return t;
}

}  // namespace e2e
