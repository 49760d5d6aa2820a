// SPDX-License-Identifier: MIT
#include "probe-watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "probe-end.h"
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

struct watcher;

// A test connection to a bus that was lost, under way. It may outlive the
// watch, or be given up: then w is null and its callback only cleans up.
struct bus_attempt {
  watcher *w;
  GCancellable *cancel;  // owned
  gint64 started_us;     // monotonic
};

// A test connection that has not come up in this long is given up and tried
// again: something that accepts connections at the bus's address need not
// ever speak.
constexpr gint64 bus_attempt_limit_us = 5 * G_USEC_PER_SEC;

// The watch asks in a worker thread, so that the main thread stays free for
// the bus while a slot blocks (up to GIO's 25 s with --timeout -1). One round
// at a time; slots 0 and 1 only while no round runs.
struct watcher {
  host &h;
  int interval_ms;
  GMainLoop *loop;
  snapshot last;
  bool started = false;  // the first round has been printed
  bool settled = false;
  bool asking = false;             // a round runs in the worker
  bus_attempt *attempt = nullptr;  // a test connection under way
  bool bus_back = false;           // it succeeded: re-attach once no round runs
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
  auto *attempt = static_cast<bus_attempt *>(data);
  watcher *w = attempt->w;
  g_object_unref(attempt->cancel);
  delete attempt;
  g_autoptr(GDBusConnection) test = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (test) g_dbus_connection_close_sync(test, nullptr, nullptr);
  if (!w) return;  // given up, or the watch has ended
  w->attempt = nullptr;
  if (!test || w->stop) return;
  w->bus_back = true;
  if (!w->asking) reattach(*w);
}

// Cancels the test connection under way, if any, and lets go of it.
void give_up_attempt(watcher &w) {
  if (!w.attempt) return;
  w.attempt->w = nullptr;
  g_cancellable_cancel(w.attempt->cancel);
  w.attempt = nullptr;
}

// A connection of our own to the system bus's address tells whether the bus
// is back, without touching the shared one.
void try_bus(watcher &w) {
  if (w.bus_back) return;
  if (w.attempt) {
    if (g_get_monotonic_time() - w.attempt->started_us < bus_attempt_limit_us) return;
    give_up_attempt(w);
  }
  g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return;
  w.attempt = new bus_attempt{&w, g_cancellable_new(), g_get_monotonic_time()};
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, w.attempt->cancel, on_test_connection, w.attempt);
}

gboolean on_tick(gpointer data) noexcept {
  auto &w = *static_cast<watcher *>(data);
  if (!w.h.bus || w.h.bus_lost) try_bus(w);
  start_round(w);
  return G_SOURCE_CONTINUE;
}

// The guard's stop (probe-end.h), in the main context.
void stop_watch(const char *by, void *data) {
  auto &w = *static_cast<watcher *>(data);
  w.stop = true;
  w.stopped_by = by;
  // A slot blocks in the worker and cannot be called off; slot 1 must not
  // run under it. Nothing is left to flush but stdout.
  if (w.asking) end_watch(by);
  g_main_loop_quit(w.loop);
}

}  // namespace

int watch(host &h, int settle_ms, int interval_ms) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  watcher w{h, interval_ms, loop, {}};
  guard_on_stop(stop_watch, &w);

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
  // Stopped while no round ran. A test connection still on its way is not
  // waited for: the bus it tries may never answer.
  give_up_attempt(w);
  guard_on_stop(nullptr, nullptr);
  claim_end();
  say(std::string("stopped by ") + (w.stopped_by ? w.stopped_by : "a signal"));
  return exit_ok;
}

}  // namespace probe
