// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <elf.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "spawn_program.h"

namespace vtest {

namespace {

// Starts a program with its three standard streams piped and lets a test talk to it line by line
// from a GLib main context. Asynchronous reads append to one line list per stream, and an
// asynchronous wait records the exit status. The expect and wait methods run the context through
// iterate_until() until their condition holds or time runs out, so output is gathered only while
// something iterates that context. Cursors remember how far each stream has been searched. Helpers
// put an emulator before cross-built programs and copy sanitizer suppression files for another
// user.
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

#ifndef VELK_TEST_EMULATOR
#error "VELK_TEST_EMULATOR: the build's CMAKE_CROSSCOMPILING_EMULATOR, empty natively"
#endif

// The machine this test is built for: the one its target programs are for.
#if defined(__x86_64__)
constexpr std::uint16_t own_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t own_machine = EM_AARCH64;
#elif defined(__arm__)
constexpr std::uint16_t own_machine = EM_ARM;
#else
#error "child_process: unknown machine"
#endif

// A program (it names an interpreter, unlike a shared object) for the
// machine this test is built for.
bool program_for_own_machine(const std::string &path) {
  // The path is opened as given, with no search of PATH, so a bare command name normally fails
  // here and counts as not ours.
  std::ifstream file(path, std::ios::binary);
  ElfW(Ehdr) header{};
  if (!file.read(reinterpret_cast<char *>(&header), sizeof header)) return false;
  // The class and entry size must match as well, because the loop below reads the table straight
  // into this build's own header type.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_machine != own_machine ||
      header.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_phentsize != sizeof(ElfW(Phdr)))
    return false;
  file.seekg(static_cast<std::streamoff>(header.e_phoff));
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    if (!file.read(reinterpret_cast<char *>(&ph), sizeof ph)) return false;
    // An interpreter entry marks a dynamically linked program; without one the answer is false.
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> emulated(std::vector<std::string> argv) {
  // Parsed once, on first use, and shared by later calls. It stays empty when there is nothing to
  // parse or parsing fails, and then argv is returned unchanged.
  static const std::vector<std::string> emulator = [] {
    std::vector<std::string> words;
    int count = 0;
    char **parsed = nullptr;
    if (*VELK_TEST_EMULATOR && g_shell_parse_argv(VELK_TEST_EMULATOR, &count, &parsed, nullptr)) {
      words.assign(parsed, parsed + count);
      g_strfreev(parsed);
    }
    return words;
  }();
  if (emulator.empty()) return argv;
  // The first program for the target: argv[0], or the one that a host
  // program such as setpriv goes on to run.
  for (auto it = argv.begin(); it != argv.end(); ++it) {
    if (!program_for_own_machine(*it)) continue;
    // With an emulator "emu -L dir", the words "setpriv --x prog" become "setpriv --x emu -L dir
    // prog". The insertion invalidates the iterator, so the loop has to stop here.
    argv.insert(it, emulator.begin(), emulator.end());
    break;
  }
  return argv;
}

bool iterate_until(GMainContext *ctx, const std::function<bool()> &done,
                   std::chrono::milliseconds timeout) {
  // done() once after each step: a look that consumes what it finds (an
  // expect) must not be asked again once it has found it.
  bool met = done();
  if (met) return true;
  bool expired = false;
  GSource *deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(deadline, set_flag, &expired, nullptr);
  g_source_attach(deadline, ctx);
  while (!met && !expired) {
    g_main_context_iteration(ctx, TRUE);
    met = done();
  }
  g_source_destroy(deadline);
  g_source_unref(deadline);
  return met;
}

thread_context::thread_context() : ctx_(g_main_context_new()) {
  g_main_context_push_thread_default(ctx_);
}

thread_context::~thread_context() {
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
}

child::child(std::string label, const std::vector<std::string> &argv,
             const std::vector<env_change> &env, GMainContext *ctx)
    : label_(std::move(label)), ctx_(ctx), cancel_(g_cancellable_new()) {
  // A write to a child that has died must fail the test, not end it: EPIPE
  // instead of the signal.
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  const std::vector<std::string> started = emulated(argv);
  for (const auto &a : started) command_ += (command_.empty() ? "" : " ") + a;
  g_autoptr(GError) error = nullptr;
  // The test process may die without its destructors: spawn ends the
  // program then.
  proc_ = sim::spawn(
      started, env,
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  if (!proc_) {
    // Reported through the transcript and the waits, which fail at once.
    err_.lines.push_back(std::string("cannot start: ") + error->message);
    out_.ended = err_.ended = exited_ = true;
    status_ = 127;
    return;
  }
  out_.owner = err_.owner = this;
  out_.in = g_subprocess_get_stdout_pipe(proc_);
  err_.in = g_subprocess_get_stderr_pipe(proc_);
  read_next(out_);
  read_next(err_);
  waiting_ = true;
  // No cancellable: GLib 2.74's GSubprocess can crash when a wait's
  // cancellable is cancelled after the wait completed (its worker thread
  // drops the task while the "cancelled" handler still uses it). The wait
  // ends when the process does, which the destructor makes sure of.
  g_subprocess_wait_async(proc_, nullptr, on_exit, this);
}

child::~child() {
  if (proc_ && !exited_) g_subprocess_force_exit(proc_);
  // The process is gone or going: its pipes end and the wait completes.
  iterate_until(
      ctx_, [this] { return !waiting_ && !out_.reading && !err_.reading; },
      std::chrono::seconds(10));
  // A pipe that a process of the child's still holds open: stop reading it.
  g_cancellable_cancel(cancel_);
  iterate_until(
      ctx_, [this] { return !waiting_ && !out_.reading && !err_.reading; },
      std::chrono::seconds(10));
  if (waiting_ || out_.reading || err_.reading) {
    // A callback would still reach this object; better a loud end than that.
    std::fprintf(stderr, "child_process: %s did not let go of its pipes\n", label_.c_str());
    std::abort();
  }
  g_clear_object(&proc_);
  g_clear_object(&cancel_);
}

void child::read_next(stream &s) {
  s.reading = true;
  g_input_stream_read_bytes_async(s.in, 4096, G_PRIORITY_DEFAULT, cancel_, on_read, &s);
}

void child::on_read(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto &s = *static_cast<stream *>(data);
  s.reading = false;
  g_autoptr(GBytes) bytes =
      g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  gsize size = 0;
  const auto *chunk = bytes ? static_cast<const char *>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (size == 0) {
    // The end, or a read error: a last line without its newline is a line.
    if (s.line_start < s.text.size()) s.lines.push_back(s.text.substr(s.line_start));
    s.line_start = s.text.size();
    s.ended = true;
    return;
  }
  s.text.append(chunk, size);
  for (auto end = s.text.find('\n', s.line_start); end != std::string::npos;
       end = s.text.find('\n', s.line_start)) {
    s.lines.push_back(s.text.substr(s.line_start, end - s.line_start));
    s.line_start = end + 1;
  }
  s.owner->read_next(s);
}

void child::on_exit(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto &c = *static_cast<child *>(data);
  // Cleared even when the wait was cancelled, because the destructor watches this flag. exited_ is
  // set only once a real status is known.
  c.waiting_ = false;
  g_autoptr(GError) error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) return;
  c.exited_ = true;
  c.status_ = sim::exit_status(G_SUBPROCESS(source));
}

bool child::send(const std::string &line) {
  return write(line + "\n");
}

bool child::write(const std::string &text) {
  if (!proc_) {
    ADD_FAILURE() << label_ << " did not start; cannot send: " << text;
    return false;
  }
  GOutputStream *in = g_subprocess_get_stdin_pipe(proc_);
  g_autoptr(GError) error = nullptr;
  // A few bytes into a pipe that the child reads: this does not block.
  if (!g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, &error) ||
      !g_output_stream_flush(in, nullptr, &error)) {
    const std::string why = "cannot write to stdin: " + std::string(error->message);
    err_.lines.push_back("(child_process: " + why + ")");
    ADD_FAILURE() << label_ << ": " << why << " (sending: " << text << ")";
    return false;
  }
  return true;
}

// Gives the child end of file on its stdin. A send() after this fails.
void child::close_stdin() {
  if (proc_) g_output_stream_close(g_subprocess_get_stdin_pipe(proc_), nullptr, nullptr);
}

void child::signal(int sig) {
  if (proc_ && !exited_) g_subprocess_send_signal(proc_, sig);
}

std::optional<std::string> child::expect(stream &s, const std::string &text,
                                         std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  auto look = [&] {
    // The cursor also moves past lines that do not match, so later expectations on this stream do
    // not see them again.
    for (; s.cursor < s.lines.size(); ++s.cursor) {
      if (s.lines[s.cursor].find(text) != std::string::npos) {
        found = s.lines[s.cursor++];
        return true;
      }
    }
    // Once the stream has ended no new line can come, so the wait stops early and found may still
    // be empty.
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

// The texts may appear in any order, and one line may satisfy several. For lines "b", "x", "a" and
// texts "a", "b", the end becomes 3, so the unmatched "x" is consumed as well. On failure the
// cursor stays where it was.
bool child::expect_out_all(const std::vector<std::string> &texts,
                           std::chrono::milliseconds timeout) {
  stream &s = out_;
  std::size_t end = s.cursor;  // one past the last line that matched
  auto look = [&] {
    // Every look starts over from the cursor, since a text missing last time may have arrived
    // among the new lines.
    end = s.cursor;
    for (const auto &text : texts) {
      std::size_t i = s.cursor;
      while (i < s.lines.size() && s.lines[i].find(text) == std::string::npos) ++i;
      // A missing text normally means wait for more; after the end of the stream it stops the wait
      // without a full match.
      if (i == s.lines.size()) return s.ended;
      end = std::max(end, i + 1);
    }
    return true;
  };
  if (!iterate_until(ctx_, look, timeout)) return false;
  // The wait also succeeds when the stream ended early, so each text is checked again before the
  // cursor moves.
  for (const auto &text : texts) {
    bool seen = false;
    for (std::size_t i = s.cursor; i < end && !seen; ++i)
      seen = s.lines[i].find(text) != std::string::npos;
    if (!seen) return false;  // the stream ended first
  }
  s.cursor = end;
  return true;
}

// The exit can be noticed before the last output has been read; use finish() when the complete
// output matters.
std::optional<int> child::wait_exit(std::chrono::milliseconds timeout) {
  if (!iterate_until(
          ctx_, [this] { return exited_; }, timeout))
    return std::nullopt;
  return status_;
}

// Also waits for both streams to end, which a descendant holding a pipe open can delay past the
// exit itself.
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

// Shows what has been collected so far and does not iterate the context, so unread output is
// absent.
std::string child::transcript() const {
  std::string t = "---- " + label_ + ": " + command_ + "\n";
  t += exited_ ? "status " + std::to_string(status_) + "\n" : "still running\n";
  // The newest lines: a watch or a journal can say a lot.
  constexpr std::size_t keep = 200;
  for (const auto *s : {&out_, &err_}) {
    const char *tag = s == &out_ ? "  out| " : "  err| ";
    const std::size_t from = s->lines.size() > keep ? s->lines.size() - keep : 0;
    if (from) t += tag + std::string("(") + std::to_string(from) + " earlier lines)\n";
    for (std::size_t i = from; i < s->lines.size(); ++i) t += tag + s->lines[i] + "\n";
  }
  return t;
}

// Copies each suppression file into dir and returns the variables with their paths rewritten.
// Variables that are unset or name no suppressions are left out. A failed copy fails the test and
// leaves that variable out too.
std::vector<env_change> sanitizer_env_for_another_user(const std::string &dir) {
  std::vector<env_change> env;
  for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char *value = std::getenv(name);
    if (!value) continue;
    std::string options = value;
    const std::string key = "suppressions=";
    const auto at = options.find(key);
    if (at == std::string::npos) continue;
    const auto begin = at + key.size();
    // For "a=1:suppressions=/x/t.supp:b=2" the path ends at the second colon. If no colon follows,
    // the huge length is cut by substr to the rest of the string.
    const auto end = options.find(':', begin);
    const std::string from = options.substr(begin, end - begin);
    const std::string to = dir + "/" + name + ".supp";
    g_autofree char *text = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    // Mode 0644 lets the other user read the copy whatever the umask was.
    if (!g_file_get_contents(from.c_str(), &text, &length, &error) ||
        !g_file_set_contents(to.c_str(), text, static_cast<gssize>(length), &error) ||
        g_chmod(to.c_str(), 0644) != 0) {
      ADD_FAILURE() << name << " names " << from << ", not copied to " << to << ": "
                    << (error ? error->message : g_strerror(errno));
      continue;
    }
    // Replaces the path alone, so the options before and after it are kept.
    options.replace(begin, from.size(), to);
    env.push_back({name, options});
  }
  return env;
}

}  // namespace vtest
