// SPDX-License-Identifier: MIT
// What the limits program's scenarios stand on: clocks and memory figures of
// the process, the rows they report, reader threads that time every call,
// misbehaving bus peers the simulator does not offer, and helper processes
// of the same program.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace limits {

// Monotonic seconds.
double now_s();
// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const char *field);
// Starts a new peak (VmHWM) from the current RSS.
void reset_peak_rss();
std::string mib(long kib);  // "12.3 MiB"

// An integer knob VELK_LIMITS_<name> from the environment, or fallback.
long knob(const char *name, long fallback);

// One figure of a scenario: what it is, and what was measured.
// Written at once to stdout as a key-file group, so that the figures of a
// scenario cut short by its bound are not lost.
void report(const std::string &figure, const std::string &measured);
// printf into a std::string.
std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

// Threads that call fn back to back (with pause_ms between calls) until
// stopped, and time each call.
class readers {
 public:
  struct call {
    double start, end;
    int result;
  };
  readers(int n, std::function<int()> fn, int pause_ms = 0);
  ~readers();
  readers(const readers &) = delete;
  readers &operator=(const readers &) = delete;
  void stop();  // joins; every call under way ends first
  std::vector<call> calls() const;

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<call> calls_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Count, mean and max duration of calls, in seconds.
struct call_stats {
  std::size_t count = 0;
  double mean = 0, max = 0;
};
call_stats stats_of(const std::vector<readers::call> &calls);

// A connection of a peer of ours to the bus at address, that outlives the
// bus without ending the process; aborts with who's name if it cannot.
GDBusConnection *connect_peer(const std::string &address, const char *who);

// A peer that owns a bus name on a connection of its own and never answers
// any call made to it (GetAll included), as a service stuck at start does.
class staller {
 public:
  staller(const std::string &address, const char *bus_name);
  ~staller();
  staller(const staller &) = delete;
  staller &operator=(const staller &) = delete;
  void own();  // returns once the bus has given it the name
  unsigned swallowed() const { return swallowed_.load(); }

 private:
  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                              gpointer self) noexcept;
  GDBusConnection *conn_ = nullptr;
  std::string name_;
  std::atomic<unsigned> swallowed_{0};
};

// casd of our own for a flood: owns casd's name, publishes NumDetectors = 2,
// answers GetDetectorStates with two pairs, and emits PropertiesChanged as
// fast as it can queue them (the simulator waits for each one to be written).
class flooding_casd {
 public:
  explicit flooding_casd(const std::string &address);
  ~flooding_casd();
  flooding_casd(const flooding_casd &) = delete;
  flooding_casd &operator=(const flooding_casd &) = delete;
  // Emits for about ms at rate a second (0: as fast as it can), then waits
  // until all is written; the number sent.
  long flood(int ms, long rate);
  // One PropertiesChanged that invalidates NumDetectors instead of sending
  // a value; Get and GetAll go on answering 2.
  void invalidate_count();

 private:
  GDBusConnection *conn_ = nullptr;
  GDBusNodeInfo *node_ = nullptr;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  guint registration_ = 0;
};

// casd of our own whose property load is huge: owns casd's name when told,
// answers Properties.GetAll with a dict of entries entries (NumDetectors = 2
// among them), after refusing the first refused GetAll calls with an error.
// Calls are answered from a thread of its own.
class huge_getall_casd {
 public:
  huge_getall_casd(const std::string &address, long entries, unsigned refused);
  ~huge_getall_casd();
  huge_getall_casd(const huge_getall_casd &) = delete;
  huge_getall_casd &operator=(const huge_getall_casd &) = delete;
  void own();
  std::size_t reply_bytes() const { return g_variant_get_size(body_); }

 private:
  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                              gpointer self) noexcept;
  void answer(GDBusMessage *call);
  GDBusConnection *conn_ = nullptr;
  GVariant *body_ = nullptr;      // "(a{sv})", owned
  GAsyncQueue *calls_ = nullptr;  // incoming calls, for thread_
  std::thread thread_;
  unsigned refused_ = 0;  // thread_ only
};

// Another process of this program (argv after the program's path), with its
// stdin and stdout on pipes.
class helper_process {
 public:
  explicit helper_process(const std::vector<std::string> &args);
  ~helper_process();  // closes its stdin and waits for it
  helper_process(const helper_process &) = delete;
  helper_process &operator=(const helper_process &) = delete;
  void send(const std::string &line);
  std::string read_line();  // "" at end of file
  std::string read_all();   // until end of file
  int wait();               // exit status

 private:
  GSubprocess *proc_ = nullptr;      // owned
  GDataInputStream *out_ = nullptr;  // owned: its stdout
  bool waited_ = false;
  int status_ = 0;
};

// The program's own path, for helper processes.
const std::string &self_path();
void set_self_path(const std::string &path);

}  // namespace limits
