// SPDX-License-Identifier: MIT
#include "run.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "log.h"
#include "service.h"

namespace kcasd {
namespace {

// GOption fills the strings (null: not given); they are freed here.
struct options {
  char *config = nullptr;
  gboolean check = FALSE;
  gboolean version = FALSE;
  char *dev_root = nullptr;
  char *sys_root = nullptr;
  options() = default;
  options(const options &) = delete;
  options &operator=(const options &) = delete;
  ~options() {
    g_free(config);
    g_free(dev_root);
    g_free(sys_root);
  }
  static void fill(char *&option, const char *fallback) {
    if (!option) option = g_strdup(fallback);
  }
};

// The parsed options, or the exit status in status.
bool parse_options(int argc, char **argv, options &o, int &status) {
  const GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &o.config,
       "The key file of the detectors (default " KCASD_CONFIG ")", "FILE"},
      {"check", 0, 0, G_OPTION_ARG_NONE, &o.check,
       "Check the key file, say what it configures and exit", nullptr},
      {"dev-root", 0, 0, G_OPTION_ARG_FILENAME, &o.dev_root,
       "Where input/event* and gpiochip* are (default /dev)", "DIR"},
      {"sysfs-root", 0, 0, G_OPTION_ARG_FILENAME, &o.sys_root,
       "Where class/hwmon is (default /sys)", "DIR"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &o.version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) ctx = g_option_context_new(nullptr);
  g_option_context_set_summary(ctx,
                               "casd on the system bus, from the kernel's input switches, GPIO "
                               "lines and hwmon intrusion alarms.");
  g_option_context_add_main_entries(ctx, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
    std::fprintf(stderr, "kcasd: %s\n", error->message);
    status = 2;
    return false;
  }
  if (argc > 1) {
    std::fprintf(stderr, "kcasd: unexpected argument %s\n", argv[1]);
    status = 2;
    return false;
  }
  options::fill(o.config, KCASD_CONFIG);
  options::fill(o.dev_root, "/dev");
  options::fill(o.sys_root, "/sys");
  if (o.version) {
    std::printf("kcasd %s\n", KCASD_VERSION);
    status = 0;
    return false;
  }
  return true;
}

const char *source_kind(const detector_config &d) {
  constexpr const char *kinds[] = {"input", "gpio", "hwmon"};
  return kinds[d.source.index()];
}

struct loop_state {
  GMainLoop *loop = nullptr;
  int status = 0;
  void quit(int s) {
    status = s;
    g_main_loop_quit(loop);
  }
};

gboolean on_signal(gpointer data) noexcept {
  log(LOG_INFO, "stopping on a signal");
  static_cast<loop_state *>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

// Tells systemd (Type=notify) that casd's name is ours. A unit of
// Type=dbus would say BusName=, which systemd refuses to load beside
// casing-sim.service, the other unit with that name.
void notify_ready() {
  const char *path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(path);
  if (n >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, n);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  constexpr char ready[] = "READY=1";
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  if (sendto(fd, ready, sizeof ready - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), len) <
      0)
    log(LOG_WARNING, "cannot tell systemd it is ready: %s", g_strerror(errno));
  close(fd);
}

void on_name_acquired(GDBusConnection *, const char *name, gpointer) noexcept {
  log(LOG_INFO, "serving on the bus as %s", name);
  notify_ready();
}

void on_name_lost(GDBusConnection *conn, const char *name, gpointer data) noexcept {
  log(LOG_ERR, conn ? "cannot own %s, or lost it: another service has it" : "no bus for %s", name);
  static_cast<loop_state *>(data)->quit(1);
}

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer data) noexcept {
  log(LOG_ERR, "the bus closed the connection: %s", error ? error->message : "no reason given");
  static_cast<loop_state *>(data)->quit(1);
}

int serve(const config &c, const options &o, const backends &b) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!conn) {
    log(LOG_ERR, "no system bus: %s", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);

  // Every source reads before casd's name is owned: a client's first
  // question gets what the devices said, not "not read yet".
  const roots r{o.dev_root, o.sys_root};
  std::vector<detector> detectors;
  for (const auto &d : c.detectors) detectors.push_back({d, make_source(d, b, r)});
  casd_service service(conn, detectors);
  if (!service.registered()) return 1;

  loop_state state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  const gulong closed = g_signal_connect(conn, "closed", G_CALLBACK(on_closed), &state);
  const guint term = g_unix_signal_add(SIGTERM, on_signal, &state);
  const guint intr = g_unix_signal_add(SIGINT, on_signal, &state);
  const guint owner = g_bus_own_name_on_connection(conn, velk::contract::casd.bus_name,
                                                   G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                   on_name_acquired, on_name_lost, &state, nullptr);
  g_main_loop_run(state.loop);
  g_bus_unown_name(owner);
  g_source_remove(term);
  g_source_remove(intr);
  g_signal_handler_disconnect(conn, closed);
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  g_main_loop_unref(state.loop);
  return state.status;
}

}  // namespace

int run(int argc, char **argv, const backends &b) {
  options o;
  int status = 0;
  if (!parse_options(argc, argv, o, status)) return status;
  g_autofree char *text = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(o.config, &text, &size, &error)) {
    log(LOG_ERR, "%s", error->message);
    return 1;
  }
  std::string why;
  const auto c = parse_config(std::string(text, size), why);
  if (!c) {
    log(LOG_ERR, "%s: %s", o.config, why.c_str());
    return 1;
  }
  if (o.check) {
    std::printf("%s: %zu detector%s\n", o.config, c->detectors.size(),
                c->detectors.size() == 1 ? "" : "s");
    for (const auto &d : c->detectors)
      std::printf("  %s (%s, true when %s)\n", d.name.c_str(), source_kind(d),
                  d.value_when_set ? "set" : "clear");
    return 0;
  }
  return serve(*c, o, b);
}

}  // namespace kcasd
