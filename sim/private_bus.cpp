// SPDX-License-Identifier: MIT
// A dbus-daemon of our own for the simulator, the tests and the benchmarks.
#include "private_bus.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sim {
namespace {

// Covers the wait for the whole address line, not each read.
constexpr int daemon_start_timeout_ms = 10000;

// ---------------------------------------------------------------- private_bus

void daemon_child_setup(gpointer parent) noexcept {
  // The daemon ends with the thread that started it, also when a test
  // crashes; if that already happened before this line, end now.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent's pid was taken before the fork, so a different getppid() means that the parent is
  // gone and its death signal will not come. _exit skips the exit handlers and stdio buffers
  // copied from the parent.
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(1);
}

// The first line written to fd, or "" on end of file, error or deadline.
std::string read_line(int fd, int timeout_ms) {
  std::string out;
  // Fixed once, in microseconds (10000 ms is 10000000), so that interrupted polls and partial
  // reads do not extend the wait.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  for (;;) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    // Less than a whole millisecond rounds down to 0 and counts as expired. A negative value must
    // not reach poll, which would then wait without limit.
    if (left_ms <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline discards what was read: half an address is of no use.
    if (n <= 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    // Searches all that has been gathered, so a line may arrive in pieces; anything after its
    // newline is dropped.
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
}

// g_error aborts, so a caller gets a usable path or does not get control back.
std::string make_temporary_dir() {
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp("velk-casing-bus-XXXXXX", &error);
  if (!dir) g_error("private_bus: cannot make a temporary directory: %s", error->message);
  return dir;
}

// Writes text to path; on failure removes dir and aborts.
void write_or_abort(const std::string &path, const std::string &text, const std::string &dir) {
  g_autoptr(GError) error = nullptr;
  if (g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error))
    return;
  // Must come before g_error: the abort runs no destructors, so nothing else would remove the
  // directory. The other failure paths here follow the same order.
  remove_tree(dir);
  g_error("private_bus: cannot write %s: %s", path.c_str(), error->message);
}

// Returns only once the daemon has exited and been reaped. The guard matters because kill with 0
// or a negative pid signals whole process groups.
void stop_daemon(GPid pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(pid);
}

}  // namespace

// Works depth first, since g_rmdir removes only empty directories. Failures are ignored, so what
// cannot be removed stays behind silently.
void remove_tree(const std::string &dir) {
  if (dir.empty()) return;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const char *entry = g_dir_read_name(d)) {
      g_autofree char *path = g_build_filename(dir.c_str(), entry, nullptr);
      // The directory test follows links, so the second test is what keeps a link to a directory
      // from having its target emptied.
      if (g_file_test(path, G_FILE_TEST_IS_DIR) && !g_file_test(path, G_FILE_TEST_IS_SYMLINK))
        remove_tree(path);
      else
        g_remove(path);
    }
    g_dir_close(d);
  }
  g_rmdir(dir.c_str());
}

private_bus::private_bus() : private_bus(false, "") {}

private_bus::private_bus(with_activation) : private_bus(true, "") {}

private_bus::private_bus(with_rules rules) : private_bus(false, rules.rules) {}

// The shared path of the three permissive constructors: write the configuration from its parts,
// then start the daemon on it.
private_bus::private_bus(bool activation, const std::string &rules) : dir_(make_temporary_dir()) {
  const char *dir = dir_.c_str();
  g_autofree char *service_dir_element = nullptr;
  if (activation) {
    service_dir_ = dir_ + "/services";
    if (g_mkdir(service_dir_.c_str(), 0700) != 0) {
      // Saved first, because remove_tree makes system calls that can overwrite errno.
      const int err = errno;
      remove_tree(dir_);
      g_error("private_bus: cannot make %s: %s", service_dir_.c_str(), g_strerror(err));
    }
    service_dir_element =
        g_markup_printf_escaped("  <servicedir>%s</servicedir>\n", service_dir_.c_str());
  }
  // Leaves the policy element open so that the caller's rules can follow. The last matching rule
  // wins in dbus-daemon, so a caller's deny overrides these allows.
  g_autofree char *head = g_markup_printf_escaped(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <listen>unix:path=%s/socket</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n",
      dir);
  // The rules go in unescaped because they are XML elements themselves; malformed ones keep the
  // daemon from starting, which aborts in start().
  g_autofree char *tail =
      g_strconcat(rules.c_str(), "  </policy>\n",
                  // Large replies, many connections and many pending calls in stress runs.
                  "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                  "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                  "  <limit name=\"max_message_size\">134217728</limit>\n"
                  "  <limit name=\"max_completed_connections\">100000</limit>\n"
                  "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
                  "  <limit name=\"max_connections_per_user\">100000</limit>\n"
                  "  <limit name=\"max_names_per_connection\">50000</limit>\n"
                  "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
                  "  <limit name=\"max_replies_per_connection\">50000</limit>\n",
                  nullptr);
  // g_strconcat stops at the first null, so without activation an empty string must stand in, or
  // the closing tag would be lost.
  g_autofree char *config =
      g_strconcat(head, tail, activation ? service_dir_element : "", "</busconfig>\n", nullptr);
  config_path_ = dir_ + "/bus.conf";
  write_or_abort(config_path_, config, dir_);
  start();
}

private_bus::private_bus(like_system config) : dir_(make_temporary_dir()) {
  const std::string include_dir = dir_ + "/system.d";
  // g_dir_make_tmp creates the directory for its owner only; other users need search permission on
  // it to reach the socket.
  if (g_chmod(dir_.c_str(), 0755) != 0 || g_mkdir(include_dir.c_str(), 0755) != 0) {
    const int err = errno;
    remove_tree(dir_);
    g_error("private_bus: cannot open %s to every user: %s", dir_.c_str(), g_strerror(err));
  }
  // The policy must be in place before start(), since the daemon reads the included folder as it
  // comes up.
  write_or_abort(include_dir + "/" + config.policy.name, config.policy.text, dir_);
  config_path_ = dir_ + "/bus.conf";
  write_or_abort(config_path_, system_bus_config(dir_, include_dir), dir_);
  start();
}

// Only builds the text; the caller writes it to a file. Rule order matters, as the last match
// wins: a call to UpdateActivationEnvironment matches the allow for org.freedesktop.DBus and then
// the later deny, so it is refused.
std::string private_bus::system_bus_config(const std::string &listen_dir,
                                           const std::string &include_dir) {
  g_autofree char *text = g_markup_printf_escaped(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>system</type>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <listen>unix:path=%s/system_bus_socket</listen>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <deny own=\"*\"/>\n"
      "    <deny send_type=\"method_call\"/>\n"
      "    <allow send_type=\"signal\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
      "    <allow receive_type=\"method_call\"/>\n"
      "    <allow receive_type=\"method_return\"/>\n"
      "    <allow receive_type=\"error\"/>\n"
      "    <allow receive_type=\"signal\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"\n"
      "           send_interface=\"org.freedesktop.DBus\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"\n"
      "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"\n"
      "           send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
      "    <deny send_destination=\"org.freedesktop.DBus\"\n"
      "          send_interface=\"org.freedesktop.DBus\"\n"
      "          send_member=\"UpdateActivationEnvironment\"/>\n"
      "    <deny send_destination=\"org.freedesktop.DBus\"\n"
      "          send_interface=\"org.freedesktop.DBus.Debug.Stats\"/>\n"
      "  </policy>\n"
      "  <includedir>%s</includedir>\n"
      "</busconfig>\n",
      listen_dir.c_str(), include_dir.c_str());
  return text;
}

// The caller's file is used where it lies, outside dir_, so the destructor does not remove it.
private_bus::private_bus(config_file config)
    : dir_(make_temporary_dir()), config_path_(std::move(config.path)) {
  start();
}

// Does nothing while a daemon runs. After stop() it reuses dir_ and config_path_, which is why the
// address comes out the same.
void private_bus::start() {
  if (pid_ > 0) return;
  g_autoptr(GError) error = nullptr;
  // The daemon's own complaints (as root without CAP_SYS_RESOURCE it warns
  // at every start that it cannot raise its fd limit) go to a log, shown
  // only when it fails to start.
  g_autofree char *log_path = g_build_filename(dir_.c_str(), "dbus-daemon.log", nullptr);
  const int log_fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int fds[2];
  if (log_fd < 0 || !g_unix_open_pipe(fds, FD_CLOEXEC, &error)) {
    remove_tree(dir_);
    g_error("private_bus: cannot set up the daemon's output: %s",
            error ? error->message : g_strerror(errno));
  }
  g_autofree char *config_arg = g_strconcat("--config-file=", config_path_.c_str(), nullptr);
  g_autofree char *listen_arg =
      g_strconcat("--address=unix:path=", dir_.c_str(), "/socket", nullptr);
  // Must agree with --print-address=3 below: the pipe's write end becomes this descriptor in the
  // child.
  constexpr int address_fd = 3;
  const char *argv[] = {"dbus-daemon", "--nofork",          config_arg,
                        listen_arg,    "--print-address=3", nullptr};
  const int source_fds[] = {fds[1]};
  const int target_fds[] = {address_fd};
  const gboolean spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), daemon_child_setup,
      GINT_TO_POINTER(getpid()), -1, -1, log_fd, source_fds, target_fds, 1, &pid_, nullptr, nullptr,
      nullptr, &error);
  // With our copy of the write end open, a daemon that dies early would never give end of file,
  // and read_line would sit out the full timeout.
  close(fds[1]);
  close(log_fd);
  if (!spawned) {
    close(fds[0]);
    remove_tree(dir_);
    g_error("private_bus: cannot start dbus-daemon: %s", error->message);
  }
  address_ = read_line(fds[0], daemon_start_timeout_ms);
  // Without the daemon's guid, the address stays valid for a daemon started
  // again in its place.
  if (const auto guid = address_.find(",guid="); guid != std::string::npos) address_.resize(guid);
  close(fds[0]);
  // The daemon may still be running after a timeout, so it is stopped first. Its log must be
  // printed before remove_tree deletes it.
  if (address_.empty()) {
    stop_daemon(pid_);
    pid_ = 0;
    g_autofree char *log = nullptr;
    if (g_file_get_contents(log_path, &log, nullptr, nullptr)) g_printerr("%s", log);
    remove_tree(dir_);
    g_error("private_bus: dbus-daemon gave no address within %d ms", daemon_start_timeout_ms);
  }
}

// Keeps the address, directory and configuration for a later start(). With pid_ at 0, a second
// call does nothing.
void private_bus::stop() {
  stop_daemon(pid_);
  pid_ = 0;
}

// The daemon is gone before its directory is removed, so it cannot still be using the socket or
// log there.
private_bus::~private_bus() {
  stop();
  remove_tree(dir_);
}

}  // namespace sim
