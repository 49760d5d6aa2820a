// SPDX-License-Identifier: MIT
#include "limits_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "contract.h"
#include "sim_services.h"
#include "spawn_program.h"

namespace limits {

// Gives benchmark scenarios their measuring tools and their misbehaving counterparts on the bus.
// Reader threads time a callback and collect the results under a lock, and finished figures go to
// stdout one row at a time. The peers each hold a private connection: one swallows calls, one
// floods signals, one sends an oversized property reply from its own thread. Their handlers are in
// place before they request a bus name, so early callers already meet the intended behaviour.
// Setup errors mostly end the process through g_error, since a scenario cannot measure anything
// without its peers.
double now_s() {
  return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

long status_kib(const char *field) {
  g_autofree char *text = nullptr;
  if (!g_file_get_contents("/proc/self/status", &text, nullptr, nullptr)) return -1;
  // The leading newline and trailing colon make the match a whole field name at the start of a
  // line. For "VmRSS" the search text is "\nVmRSS:", and strtol then skips the padding and stops
  // before the unit.
  g_autofree char *key = g_strconcat("\n", field, ":", nullptr);
  const char *at = strstr(text, key);
  if (at == nullptr) return -1;
  return strtol(at + strlen(key), nullptr, 10);
}

void reset_peak_rss() {
  // "5" resets the peak RSS to the current RSS (Linux 4.0 and later).
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  // Without this file the old peak stays, so a later VmHWM reading still covers everything since
  // the process started.
  if (fd < 0) return;
  if (write(fd, "5", 1) != 1) g_printerr("casing_limits: cannot reset the peak RSS\n");
  close(fd);
}

std::string mib(long kib) {
  return format("%.1f MiB", static_cast<double>(kib) / 1024.0);
}

// Unset and empty both give the fallback, while "0" counts as a real value. Text such as "12k" or
// "-1" aborts the run, so a mistyped knob cannot pass as a default.
long knob(const char *name, long fallback) {
  g_autofree char *var = g_strconcat("VELK_LIMITS_", name, nullptr);
  const char *value = g_getenv(var);
  if (value == nullptr || *value == '\0') return fallback;
  char *end = nullptr;
  const long n = strtol(value, &end, 10);
  if (*end != '\0' || n < 0) g_error("casing_limits: %s=%s is not a count", var, value);
  return n;
}

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_autofree char *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  // The std::string is built from text before g_autofree releases the buffer.
  return text;
}

void report(const std::string &figure, const std::string &measured) {
  // Guards the row counter and keeps rows from different threads from mixing on stdout. The
  // numbering is shared by the whole process: "row 001", "row 002" and so on.
  static std::mutex mu;
  static int n = 0;
  std::lock_guard lock(mu);
  // A fresh key file per call means the output holds just this one group. The key-file writer also
  // escapes line breaks in a value, so a row keeps its shape.
  g_autoptr(GKeyFile) row = g_key_file_new();
  g_autofree char *group = g_strdup_printf("row %03d", ++n);
  g_key_file_set_string(row, group, "figure", figure.c_str());
  g_key_file_set_string(row, group, "measured", measured.c_str());
  g_autofree char *text = g_key_file_to_data(row, nullptr, nullptr);
  fputs(text, stdout);
  // Stdout is block-buffered when it is a pipe, so without the flush a killed process would lose
  // its latest rows.
  fflush(stdout);
}

// ------------------------------------------------------------------ readers

readers::readers(int n, std::function<int()> fn, int pause_ms) {
  for (int i = 0; i < n; ++i) {
    // Each thread holds its own copy of fn, but anything fn refers to is shared, so with n above 1
    // it must stand concurrent calls.
    threads_.emplace_back([this, fn, pause_ms] {
      while (!stop_.load()) {
        const double start = now_s();
        const int result = fn();
        const double end = now_s();
        {
          // Taken after the end time is read, so waiting for the lock does not lengthen a measured
          // call. Records are therefore stored in order of completion, not of start.
          std::lock_guard lock(mu_);
          calls_.push_back({start, end, result});
        }
        if (pause_ms > 0) g_usleep(static_cast<gulong>(pause_ms) * 1000);
      }
    });
  }
}

readers::~readers() {
  stop();
}

// May be called again, as the destructor does after an explicit stop: joined threads are no longer
// joinable and are skipped. It can take one call of fn plus one pause to return. Don't call it
// from fn, because a thread cannot join itself.
void readers::stop() {
  stop_.store(true);
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

// Returns a copy taken under the lock, so it can be used while the readers are still running.
std::vector<readers::call> readers::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

call_stats stats_of(const std::vector<readers::call> &calls) {
  call_stats s;
  double sum = 0;
  for (const auto &c : calls) {
    const double d = c.end - c.start;
    sum += d;
    s.max = std::max(s.max, d);
  }
  s.count = calls.size();
  // With no calls the mean and max stay 0 instead of dividing by zero. Durations of 0.1 and 0.3
  // give a mean of 0.2 and a max of 0.3.
  s.mean = s.count ? sum / static_cast<double>(s.count) : 0;
  return s;
}

// ------------------------------------------------------------------ staller

namespace {

// Owns name for conn (never queued), or ends the process with who's name.
void request_name(GDBusConnection *conn, const char *name, const char *who) {
  g_autoptr(GError) error = nullptr;
  constexpr guint32 do_not_queue = 4;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  if (reply == nullptr) g_error("casing_limits: %s: RequestName %s: %s", who, name, error->message);
}

}  // namespace

GDBusConnection *connect_peer(const std::string &address, const char *who) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *conn = sim::connect_to_bus(address, &error);
  if (conn == nullptr) g_error("casing_limits: %s: cannot connect: %s", who, error->message);
  // With exit-on-close set, GDBus raises SIGTERM when the bus goes away, which would take the
  // whole benchmark down.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

staller::staller(const std::string &address, const char *bus_name) : name_(bus_name) {
  conn_ = connect_peer(address, "staller");
  // Installed before own() can run, so calls sent to the name already meet the filter.
  g_dbus_connection_add_filter(conn_, filter, this, nullptr);
}

staller::~staller() {
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

GDBusMessage *staller::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                              gpointer self) noexcept {
  // Only incoming method calls are dropped. Replies must pass, or the RequestName call in own()
  // would wait for its answer until the timeout.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    static_cast<staller *>(self)->swallowed_.fetch_add(1);
    // A filter owns the message it is given, so dropping it means releasing it here. Returning
    // null also stops GDBus from sending its own error reply, which would end the caller's wait.
    g_object_unref(message);
    return nullptr;  // never answered
  }
  return message;
}

void staller::own() {
  request_name(conn_, name_.c_str(), "staller");
}

// ------------------------------------------------------------ flooding_casd

namespace {

// The method name needs no check: the registered XML declares a single method, and GDBus rejects
// others itself. Returning the value also consumes the invocation.
void casd_method(GDBusConnection *, const char *, const char *, const char *, const char *,
                 GVariant *, GDBusMethodInvocation *invocation, gpointer) noexcept {
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new_parsed("([('front-cover', false), ('rear-cover', true)],)"));
}

GVariant *casd_property(GDBusConnection *, const char *, const char *, const char *, const char *,
                        GError **, gpointer) noexcept {
  return g_variant_new_int32(2);
}

}  // namespace

flooding_casd::flooding_casd(const std::string &address) {
  namespace contract = velk::contract;
  conn_ = connect_peer(address, "flooding_casd");
  g_autoptr(GError) error = nullptr;
  g_autofree char *xml = g_markup_printf_escaped(
      "<node><interface name=\"%s\"><property name=\"%s\" type=\"%s\" access=\"read\"/>"
      "<method name=\"%s\"><arg type=\"a(sb)\" direction=\"out\"/></method></interface></node>",
      contract::casd.interface_name, contract::num_detectors_property, contract::num_detectors_type,
      contract::get_detector_states_method);
  node_ = g_dbus_node_info_new_for_xml(xml, &error);
  if (node_ == nullptr) g_error("casing_limits: flooding_casd: %s", error->message);
  static const GDBusInterfaceVTable vtable = {casd_method, casd_property, nullptr, {}};
  // Calls are dispatched in the context current at registration: ours, run
  // by a thread of its own.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Must surround the registration, which remembers this context for its callbacks. Otherwise they
  // would be dispatched in the constructing thread's context and wait for that to be iterated.
  g_main_context_push_thread_default(context_);
  registration_ = g_dbus_connection_register_object(
      conn_, contract::casd.object_path, node_->interfaces[0], &vtable, nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  if (registration_ == 0) g_error("casing_limits: flooding_casd: %s", error->message);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // Comes last, so that whoever sees the name appear finds the object registered and its thread
  // started.
  request_name(conn_, contract::casd.bus_name, "flooding_casd");
}

flooding_casd::~flooding_casd() {
  g_dbus_connection_unregister_object(conn_, registration_);
  g_main_loop_quit(loop_);
  // The loop and its context may be released only after this join, since the thread uses both
  // until it returns.
  thread_.join();
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_dbus_node_info_unref(node_);
}

long flooding_casd::flood(int ms, long rate) {
  namespace contract = velk::contract;
  const double start = now_s(), until = start + ms / 1000.0;
  long sent = 0;
  for (;;) {
    const double t = now_s();
    if (t >= until) break;
    // Holds back once more signals are sent than the elapsed time allows. At rate 1000 after 0.5 s
    // the allowance is 500: with 500 sent another goes out, with 501 the loop sleeps 200
    // microseconds and looks again.
    if (rate > 0 && static_cast<double>(sent) > (t - start) * static_cast<double>(rate)) {
      g_usleep(200);
      continue;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", contract::num_detectors_property,
                          g_variant_new_int32(2));
    // Emitting only queues the signal. The null for "as" makes an empty list of invalidated
    // properties, and a failed emit ends the flood early with the count so far.
    if (!g_dbus_connection_emit_signal(
            conn_, nullptr, contract::casd.object_path, contract::properties_interface,
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", contract::casd.interface_name, &changed, nullptr), nullptr))
      break;
    ++sent;
  }
  // Blocks until the queue is written, so the whole call can last longer than ms.
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  return sent;
}

void flooding_casd::invalidate_count() {
  namespace contract = velk::contract;
  const char *invalidated[] = {contract::num_detectors_property, nullptr};
  if (!g_dbus_connection_emit_signal(
          conn_, nullptr, contract::casd.object_path, contract::properties_interface,
          "PropertiesChanged",
          g_variant_new("(sa{sv}^as)", contract::casd.interface_name, nullptr, invalidated),
          nullptr))
    g_error("casing_limits: flooding_casd: cannot emit PropertiesChanged");
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

// ---------------------------------------------------------- huge_getall_casd

namespace {

// Pushed by the destructor: the answering thread ends.
char end_marker;
GDBusMessage *end_of_calls() {
  return reinterpret_cast<GDBusMessage *>(&end_marker);
}

}  // namespace

huge_getall_casd::huge_getall_casd(const std::string &address, long entries, unsigned refused)
    : refused_(refused) {
  namespace contract = velk::contract;
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&dict, "{sv}", contract::num_detectors_property, g_variant_new_int32(2));
  // Starts at 1 because NumDetectors is already the first entry. With entries 3 the dict holds
  // NumDetectors, Extra0000001 and Extra0000002; below 2 it holds NumDetectors alone.
  for (long i = 1; i < entries; ++i) {
    g_autofree char *name = g_strdup_printf("Extra%07ld", i);
    g_variant_builder_add(&dict, "{sv}", name, g_variant_new_int32(static_cast<gint32>(i)));
  }
  // Sinking the floating reference keeps the body alive here, so the same variant serves each
  // GetAll reply without being rebuilt.
  body_ = g_variant_ref_sink(g_variant_new("(a{sv})", &dict));
  // The queue must exist before the filter is added, because the filter can push from GDBus's
  // worker thread at once. Calls arriving before thread_ starts simply wait in it.
  calls_ = g_async_queue_new();
  conn_ = connect_peer(address, "huge_getall_casd");
  g_dbus_connection_add_filter(conn_, filter, this, nullptr);
  thread_ = std::thread([this] {
    for (;;) {
      auto *call = static_cast<GDBusMessage *>(g_async_queue_pop(calls_));
      if (call == end_of_calls()) return;
      answer(call);
      g_object_unref(call);
    }
  });
}

huge_getall_casd::~huge_getall_casd() {
  // The queue is first in, first out, so calls already waiting are answered before the thread
  // meets the marker. The connection is closed after the join because answer() sends on it.
  g_async_queue_push(calls_, end_of_calls());
  thread_.join();
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  g_async_queue_unref(calls_);
  g_variant_unref(body_);
}

void huge_getall_casd::own() {
  request_name(conn_, velk::contract::casd.bus_name, "huge_getall_casd");
}

// GDBus's worker thread: the calls go to thread_, so that the worker keeps
// reading while a huge reply is serialised.
GDBusMessage *huge_getall_casd::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                       gpointer self) noexcept {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  // Hands the filter's reference to the queue; the loop in thread_ releases it after answering.
  g_async_queue_push(static_cast<huge_getall_casd *>(self)->calls_, message);
  return nullptr;
}

void huge_getall_casd::answer(GDBusMessage *call) {
  namespace contract = velk::contract;
  const char *member = g_dbus_message_get_member(call);
  g_autoptr(GDBusMessage) reply = nullptr;
  // Counts down once per refused GetAll: with refused 2, the first two get an error and the third
  // gets the full body. Other members don't use up refusals.
  if (g_strcmp0(member, "GetAll") == 0 && refused_ > 0) {
    --refused_;
    reply = g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.Failed", "not yet");
  } else if (g_strcmp0(member, "GetAll") == 0) {
    reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, body_);
  } else if (g_strcmp0(member, contract::get_detector_states_method) == 0) {
    reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(
        reply, g_variant_new_parsed("([('front-cover', false), ('rear-cover', true)],)"));
  } else {
    reply = g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                            "no such method");
  }
  g_dbus_connection_send_message(conn_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

// ------------------------------------------------------------ helper_process

namespace {
// Empty until set_self_path() runs, which must happen before a helper_process is built, as it
// becomes the program to start.
std::string the_self_path;
}

const std::string &self_path() {
  return the_self_path;
}
void set_self_path(const std::string &path) {
  the_self_path = path;
}

helper_process::helper_process(const std::vector<std::string> &args) {
  std::vector<std::string> argv{self_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  g_autoptr(GError) error = nullptr;
  proc_ = sim::spawn(
      argv, {},
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
      &error);
  if (!proc_) g_error("helper_process: cannot start %s: %s", self_path().c_str(), error->message);
  // This stream buffers ahead, so later reads must go through it too: bytes after the first line
  // may already have left the pipe.
  out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
}

helper_process::~helper_process() {
  wait();
  g_clear_object(&out_);
  g_clear_object(&proc_);
}

void helper_process::send(const std::string &line) {
  const std::string text = line + "\n";
  g_output_stream_write_all(g_subprocess_get_stdin_pipe(proc_), text.data(), text.size(), nullptr,
                            nullptr, nullptr);
}

// The line comes without its newline. An empty line also gives "", so a protocol with a helper
// should not use blank lines.
std::string helper_process::read_line() {
  gsize length = 0;
  g_autofree char *line = g_data_input_stream_read_line(out_, &length, nullptr, nullptr);
  return line ? std::string(line, length) : std::string();
}

// Picks up after the last read_line() and blocks until the helper's stdout closes. A helper that
// runs until its stdin ends would keep this waiting, since only wait() closes stdin.
std::string helper_process::read_all() {
  std::string text;
  char buf[4096];
  gssize n;
  while ((n = g_input_stream_read(G_INPUT_STREAM(out_), buf, sizeof buf, nullptr, nullptr)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Gives the raw status in waitpid form, so exit code 1 reads as 256. Later calls return the stored
// value. Read large output first: a helper blocked on a full stdout pipe cannot exit, and there is
// no timeout.
int helper_process::wait() {
  if (waited_) return status_;
  // Closing stdin is what tells a helper reading to end of file to finish; without it the wait
  // below could last forever. send() is of no use afterwards.
  g_output_stream_close(g_subprocess_get_stdin_pipe(proc_), nullptr, nullptr);
  g_subprocess_wait(proc_, nullptr, nullptr);
  status_ = g_subprocess_get_status(proc_);
  waited_ = true;
  return status_;
}

}  // namespace limits
