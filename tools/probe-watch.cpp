// SPDX-License-Identifier: MIT
#include "probe-watch.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "probe-text.h"

namespace probe {

namespace {

// The thread that runs the rounds: one at a time, handed over under a lock;
// each result is announced to the main context by an idle callback.
class round_worker {
 public:
  round_worker(const casing_plugin_api *api, int timeout_ms, GSourceFunc done, gpointer data)
      : api_(api), timeout_ms_(timeout_ms), done_(done), data_(data), thread_([this] { run(); }) {}
  // Only while no round runs: the thread waits for work and ends at once.
  ~round_worker() {
    {
      std::lock_guard hold(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  round_worker(const round_worker &) = delete;
  round_worker &operator=(const round_worker &) = delete;

  void start() {
    {
      std::lock_guard hold(mutex_);
      pending_ = true;
    }
    wake_.notify_one();
  }

  snapshot take() {
    std::lock_guard hold(mutex_);
    return std::move(result_);
  }

 private:
  void run() {
    std::unique_lock hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return pending_ || quit_; });
      if (quit_) return;
      pending_ = false;
      hold.unlock();
      snapshot s = ask(api_, timeout_ms_);
      hold.lock();
      result_ = std::move(s);
      g_idle_add(done_, data_);
    }
  }

  const casing_plugin_api *api_;
  int timeout_ms_;
  GSourceFunc done_;
  gpointer data_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;  // guarded by mutex_
  bool quit_ = false;     // guarded by mutex_
  snapshot result_;       // guarded by mutex_
  std::thread thread_;    // last: starts once the rest is there
};

// The watch asks in a worker thread, so that the main thread stays free for
// signals and the bus while a slot blocks (up to GIO's 25 s with --timeout
// -1). One round at a time; slots 0 and 1 only while no round runs.
struct watcher {
  host &h;
  int interval_ms;
  GMainLoop *loop;
  snapshot last;
  bool started = false;  // the first round has been printed
  bool settled = false;
  bool asking = false;    // a round runs in the worker
  bool probing = false;   // a test connection to a bus that was lost is under way
  bool bus_back = false;  // it succeeded: re-attach once no round runs
  bool stop = false;
  const char *stopped_by = nullptr;
  round_worker *worker = nullptr;
};

const char *yes_no(bool b) {
  return b ? "true" : "false";
}

void say_record(const char *what, const record &r) {
  say("record " + std::to_string(r.index) + " " + shown(r.name) + ": " + what + ", state " +
      yes_no(r.state));
}

void report_changes(const snapshot &was, const snapshot &now) {
  if (was.types != now.types) {
    g_autofree char *line =
        g_strdup_printf("types 0x%08x (%s) -> 0x%08x (%s)", was.types, types_text(was.types),
                        now.types, types_text(now.types));
    say(line);
  }
  if (was.items != now.items)
    say("items " + std::to_string(was.items) + " -> " + std::to_string(now.items));
  if (was.result != now.result)
    say("result " + std::to_string(was.result) + " -> " + std::to_string(now.result) + " (" +
        result_text(now.result) + ")");

  const std::size_t common = std::min(was.records.size(), now.records.size());
  for (std::size_t i = 0; i < common; ++i) {
    const record &a = was.records[i], &b = now.records[i];
    if (a.name != b.name || a.index != b.index) {
      say_record("gone", a);
      say_record("new", b);
    } else if (a.state != b.state) {
      say("record " + std::to_string(b.index) + " " + shown(b.name) + ": state " + yes_no(a.state) +
          " -> " + yes_no(b.state));
    }
  }
  for (std::size_t i = common; i < was.records.size(); ++i) say_record("gone", was.records[i]);
  for (std::size_t i = common; i < now.records.size(); ++i) say_record("new", now.records[i]);
}

void reattach(watcher &w);

gboolean on_round_done(gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  snapshot now = w.worker->take();
  w.asking = false;
  read_plugin_log(w.h);  // what the reads themselves logged
  if (!w.started) {
    w.started = true;
    w.last = std::move(now);
    g_autofree char *line = g_strdup_printf(
        "watching every %d ms%s: types 0x%08x (%s), items %d, result %d (%s)", w.interval_ms,
        w.settled ? "" : " (not settled)", w.last.types, types_text(w.last.types), w.last.items,
        w.last.result, result_text(w.last.result).c_str());
    say(line);
    for (const auto &r : w.last.records) say_record("present", r);
  } else {
    report_changes(w.last, now);
    w.last = std::move(now);
  }
  if (w.bus_back && !w.stop) reattach(w);
  return G_SOURCE_REMOVE;
}

void start_round(watcher &w) {
  if (w.asking || !w.h.attached || w.stop) return;
  read_plugin_log(w.h);  // presence changes since the last round
  w.asking = true;
  w.worker->start();
}

// Slot 1; our reference to the old connection dropped, so that GIO makes a
// fresh one; exit-on-close off again; slot 0.
void reattach(watcher &w) {
  w.bus_back = false;
  detach(w.h);
  drop_bus(w.h);
  drain(nullptr);
  if (!take_bus(w.h)) {
    say("system bus not ready yet: " + w.h.no_bus);
    return;  // the next tick tries again
  }
  attach(w.h);
  say("system bus back: plugin attached again");
}

void on_test_connection(GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  w.probing = false;
  g_autoptr(GDBusConnection) test = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!test || w.stop) return;
  g_dbus_connection_close_sync(test, nullptr, nullptr);
  w.bus_back = true;
  if (!w.asking) reattach(w);
}

// A connection of our own to the system bus's address tells whether the bus
// is back, without touching the shared one.
void try_bus(watcher &w) {
  if (w.probing || w.bus_back) return;
  g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return;
  w.probing = true;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, on_test_connection, &w);
}

gboolean on_tick(gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  if (!w.h.bus || w.h.bus_lost) try_bus(w);
  start_round(w);
  return G_SOURCE_CONTINUE;
}

void stop_watch(watcher &w, const char *by) {
  w.stop = true;
  w.stopped_by = by;
  if (w.asking) {
    // A slot blocks in the worker and cannot be called off; slot 1 must not
    // run under it. Nothing is left to flush but stdout.
    say(std::string("stopped by ") + by);
    std::fflush(stdout);
    _exit(exit_ok);
  }
  g_main_loop_quit(w.loop);
}

// One handler for both signals; the source's data names the signal.
struct stop_signal {
  watcher *w;
  const char *name;
};

gboolean on_stop_signal(gpointer data) noexcept {
  const auto &s = *static_cast<const stop_signal *>(data);
  stop_watch(*s.w, s.name);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int watch(host &h, int settle_ms, int interval_ms) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  watcher w{h, interval_ms, loop, {}};
  stop_signal by_sigint{&w, "SIGINT"}, by_sigterm{&w, "SIGTERM"};
  const guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &by_sigint);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &by_sigterm);

  if (!h.bus) say("no system bus: " + h.no_bus);
  w.settled = settle(h, settle_ms, w.stop);
  round_worker worker(h.api, h.timeout_ms, on_round_done, &w);
  w.worker = &worker;
  if (!w.stop) {
    start_round(w);
    const guint tick = g_timeout_add(static_cast<guint>(interval_ms), on_tick, &w);
    g_main_loop_run(loop);
    g_source_remove(tick);
  }
  // Stopped while no round ran: a test connection may still be on its way.
  while (w.probing) g_main_context_iteration(nullptr, TRUE);
  say(std::string("stopped by ") + (w.stopped_by ? w.stopped_by : "a signal"));
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return exit_ok;
}

}  // namespace probe
