// SPDX-License-Identifier: MIT
#include "limits_support.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "contract.h"
#include "spawn_program.h"

namespace limits {

double now_s() {
  return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

long status_kib(const char *field) {
  g_autofree char *text = nullptr;
  if (!g_file_get_contents("/proc/self/status", &text, nullptr, nullptr)) return -1;
  g_autofree char *key = g_strconcat("\n", field, ":", nullptr);
  const char *at = strstr(text, key);
  if (at == nullptr) return -1;
  return strtol(at + strlen(key), nullptr, 10);
}

void reset_peak_rss() {
  // "5" resets the peak RSS to the current RSS (Linux 4.0 and later).
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, "5", 1) != 1) g_printerr("limits: cannot reset the peak RSS\n");
  close(fd);
}

std::string mib(long kib) {
  return format("%.1f MiB", static_cast<double>(kib) / 1024.0);
}

long knob(const char *name, long fallback) {
  g_autofree char *var = g_strconcat("VELK_LIMITS_", name, nullptr);
  const char *value = g_getenv(var);
  if (value == nullptr || *value == '\0') return fallback;
  char *end = nullptr;
  const long n = strtol(value, &end, 10);
  if (*end != '\0' || n < 0) g_error("limits: %s=%s is not a count", var, value);
  return n;
}

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_autofree char *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  return text;
}

void report(const std::string &figure, const std::string &measured, const std::string &seen) {
  static std::mutex mu;
  static int n = 0;
  std::lock_guard lock(mu);
  g_autoptr(GKeyFile) row = g_key_file_new();
  g_autofree char *group = g_strdup_printf("row %03d", ++n);
  g_key_file_set_string(row, group, "figure", figure.c_str());
  g_key_file_set_string(row, group, "measured", measured.c_str());
  g_key_file_set_string(row, group, "seen", seen.c_str());
  g_autofree char *text = g_key_file_to_data(row, nullptr, nullptr);
  fputs(text, stdout);
  fflush(stdout);
}

// ------------------------------------------------------------------ GLib log

namespace {

std::mutex glib_mu;
std::vector<glib_message> &messages() {
  static auto *m = new std::vector<glib_message>;  // never destroyed: logs may come late
  return *m;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                           gpointer) noexcept {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    std::string text;
    for (gsize i = 0; i < n_fields; ++i) {
      if (g_str_equal(fields[i].key, "MESSAGE") && fields[i].length < 0)
        text = static_cast<const char *>(fields[i].value);
    }
    std::lock_guard lock(glib_mu);
    messages().push_back({level, text});
  }
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

}  // namespace

void capture_glib_log() {
  g_log_set_writer_func(write_log, nullptr, nullptr);
}

std::vector<glib_message> glib_messages() {
  std::lock_guard lock(glib_mu);
  return messages();
}

void clear_glib_messages() {
  std::lock_guard lock(glib_mu);
  messages().clear();
}

// ------------------------------------------------------------------ readers

readers::readers(int n, std::function<int()> fn, int pause_ms) {
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this, fn, pause_ms] {
      while (!stop_.load()) {
        const double start = now_s();
        const int result = fn();
        const double end = now_s();
        {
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

void readers::stop() {
  stop_.store(true);
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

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
  s.mean = s.count ? sum / static_cast<double>(s.count) : 0;
  return s;
}

// ------------------------------------------------------------------ staller

GDBusConnection *connect_peer(const std::string &address, const char *who) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) g_error("%s: cannot connect: %s", who, error->message);
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

staller::staller(const std::string &address, const char *bus_name) : name_(bus_name) {
  conn_ = connect_peer(address, "staller");
  g_dbus_connection_add_filter(conn_, filter, this, nullptr);
}

staller::~staller() {
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

GDBusMessage *staller::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                              gpointer self) noexcept {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    static_cast<staller *>(self)->swallowed_.fetch_add(1);
    g_object_unref(message);
    return nullptr;  // never answered
  }
  return message;
}

void staller::own() {
  g_autoptr(GError) error = nullptr;
  constexpr guint32 do_not_queue = 4;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name_.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) g_error("staller: RequestName %s: %s", name_.c_str(), error->message);
}

// ------------------------------------------------------------ flooding_casd

namespace {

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
  if (node_ == nullptr) g_error("flooding_casd: %s", error->message);
  static const GDBusInterfaceVTable vtable = {casd_method, casd_property, nullptr, {}};
  // Calls are dispatched in the context current at registration: ours, run
  // by a thread of its own.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  g_main_context_push_thread_default(context_);
  registration_ = g_dbus_connection_register_object(
      conn_, contract::casd.object_path, node_->interfaces[0], &vtable, nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  if (registration_ == 0) g_error("flooding_casd: %s", error->message);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  constexpr guint32 do_not_queue = 4;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", contract::casd.bus_name, do_not_queue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) g_error("flooding_casd: RequestName: %s", error->message);
}

flooding_casd::~flooding_casd() {
  g_dbus_connection_unregister_object(conn_, registration_);
  g_main_loop_quit(loop_);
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
    if (rate > 0 && static_cast<double>(sent) > (t - start) * static_cast<double>(rate)) {
      g_usleep(200);
      continue;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", contract::num_detectors_property,
                          g_variant_new_int32(2));
    if (!g_dbus_connection_emit_signal(
            conn_, nullptr, contract::casd.object_path, contract::properties_interface,
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", contract::casd.interface_name, &changed, nullptr), nullptr))
      break;
    ++sent;
  }
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  return sent;
}

// ---------------------------------------------------------- system_policy_bus

system_policy_bus::system_policy_bus() {
  namespace contract = velk::contract;
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp("velk-limits-bus-XXXXXX", &error);
  if (dir == nullptr) g_error("system_policy_bus: %s", error->message);
  dir_ = dir;
  g_autofree char *include_dir = g_build_filename(dir, "system.d", nullptr);
  if (g_mkdir(include_dir, 0700) != 0) g_error("system_policy_bus: cannot make %s", include_dir);
  // The system bus's own configuration, then the holes that the services'
  // policy files punch: owning and calling their names.
  g_autofree char *policy = g_markup_printf_escaped(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <policy context=\"default\">\n"
      "    <allow own=\"%s\"/>\n"
      "    <allow own=\"%s\"/>\n"
      "    <allow send_destination=\"%s\"/>\n"
      "    <allow send_destination=\"%s\"/>\n"
      "  </policy>\n"
      "</busconfig>\n",
      contract::casd.bus_name, contract::io2d.bus_name, contract::casd.bus_name,
      contract::io2d.bus_name);
  g_autofree char *policy_path = g_build_filename(include_dir, "services.conf", nullptr);
  g_autofree char *config_path = g_build_filename(dir, "system.conf", nullptr);
  const std::string config = sim::private_bus::system_bus_config(dir_, include_dir);
  if (!g_file_set_contents(policy_path, policy, -1, &error) ||
      !g_file_set_contents(config_path, config.c_str(), -1, &error))
    g_error("system_policy_bus: %s", error->message);
  bus_ = std::make_unique<sim::private_bus>(sim::private_bus::config_file{config_path});
}

system_policy_bus::~system_policy_bus() {
  bus_.reset();
  for (const char *name : {"system.d/services.conf", "system.d", "system.conf"}) {
    g_autofree char *path = g_build_filename(dir_.c_str(), name, nullptr);
    g_remove(path);
  }
  g_rmdir(dir_.c_str());
}

// ------------------------------------------------------------ helper_process

namespace {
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

std::string helper_process::read_line() {
  gsize length = 0;
  g_autofree char *line = g_data_input_stream_read_line(out_, &length, nullptr, nullptr);
  return line ? std::string(line, length) : std::string();
}

std::string helper_process::read_all() {
  std::string text;
  char buf[4096];
  gssize n;
  while ((n = g_input_stream_read(G_INPUT_STREAM(out_), buf, sizeof buf, nullptr, nullptr)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

int helper_process::wait() {
  if (waited_) return status_;
  g_output_stream_close(g_subprocess_get_stdin_pipe(proc_), nullptr, nullptr);
  g_subprocess_wait(proc_, nullptr, nullptr);
  status_ = g_subprocess_get_status(proc_);
  waited_ = true;
  return status_;
}

}  // namespace limits
