// SPDX-License-Identifier: MIT
// Hosts and peers outside the table's rules: slots 0 and 1 out of order, a
// forked child that uses the plugin, and a reply from someone other than the
// service. The plugin does not guard against these (docs/limits.md);
// these tests pin down what happens, so that a change of it shows. An outcome
// that ends the process or leaves it stranded is watched in a child process,
// as GLib's tests do with g_test_trap_subprocess.
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "plugin_test.h"
#include "private_bus.h"

namespace vtest {
namespace {

namespace contract = velk::contract;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// ----------------------------------------------------------- GLib's messages

// GLib's warnings and criticals in this process, taken by a log writer that
// makes none of them fatal (the suite's G_DEBUG=fatal-warnings would end the
// process at the first one). A writer is set once per process; each test is
// a process of its own.
std::mutex messages_mu;
std::vector<std::string> messages;  // guarded by messages_mu

GLogWriterOutput keep_message(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                              gpointer) noexcept {
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
    return g_log_writer_default(level, fields, n_fields, nullptr);
  for (gsize i = 0; i < n_fields; ++i) {
    if (g_str_equal(fields[i].key, "MESSAGE") && fields[i].length < 0) {
      std::lock_guard lock(messages_mu);
      messages.emplace_back(static_cast<const char *>(fields[i].value));
    }
  }
  return G_LOG_WRITER_HANDLED;
}

// From here on, warnings and criticals are kept, not fatal.
void keep_glib_messages() {
  g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
  g_log_set_writer_func(keep_message, nullptr, nullptr);
}

std::vector<std::string> glib_messages() {
  std::lock_guard lock(messages_mu);
  return messages;
}

// -------------------------------------------------------------- slots 0 and 1

class out_of_order : public plugin_test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plugin_test::SetUp());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim().set_detectors({{"lid", true}, {"door", false}});
    sim().casd_appear();
  }
  int count() { return api().get_nr_of_items(CASING_TYPE, answered_timeout_ms); }
};

// A death test runs the test executable again, which under qemu-user needs
// binfmt_misc (execv fails with ENOEXEC); the native builds run these.
#define SKIP_UNDER_EMULATION()                                                    \
  do {                                                                            \
    const char *emulator = std::getenv("VELK_TEST_EMULATOR");                     \
    if (emulator != nullptr && *emulator != '\0')                                 \
      GTEST_SKIP() << "a death test re-executes the test, which " << emulator     \
                   << " cannot do without binfmt_misc; the native builds run it"; \
  } while (0)

// GLib complains of the watch ids it never handed out, once per service;
// the plugin goes on working.
TEST_F(out_of_order, slot_1_before_slot_0_is_a_critical_per_service) {
  keep_glib_messages();
  api().cleanup();
  EXPECT_THAT(glib_messages(), SizeIs(2));
  EXPECT_THAT(glib_messages(), Each(HasSubstr("g_bus_unwatch_name: assertion 'watcher_id > 0'")));

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(count(), 2);
}

// Under G_DEBUG=fatal-warnings (this suite's) a critical ends the host.
TEST_F(out_of_order, slot_1_before_slot_0_ends_a_host_with_fatal_criticals) {
  SKIP_UNDER_EMULATION();
  EXPECT_DEATH(api().cleanup(), "g_bus_unwatch_name: assertion 'watcher_id > 0' failed");
}

// The second slot 1 passes ids that GLib no longer knows: a warning (or a
// critical) from g_bus_unwatch_name per service.
TEST_F(out_of_order, slot_1_twice_is_a_glib_message_per_service) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(count(), 2);
  host().cleanup();
  host().drain();
  keep_glib_messages();
  api().cleanup();
  host().drain();
  EXPECT_THAT(glib_messages(), SizeIs(2));
  EXPECT_THAT(glib_messages(), Each(HasSubstr("g_bus_unwatch_name")));
}

// Slot 0 twice starts a second pair of watches; slot 1 stops only that one.
// The first pair outlives it: when casd goes and comes back, it builds a
// proxy again and slot 3 answers once more. The child ends itself, since
// the first pair would go on calling the plugin through teardown.
TEST_F(out_of_order, slot_0_twice_leaves_a_stale_watch_that_builds_nothing) {
  SKIP_UNDER_EMULATION();
  // The first watch outlives slot 1: it still reports casd, but finds the
  // plugin stopped and builds no proxy.
  const auto stranded_host = [this] {
    api().init();
    api().init();
    const bool linked = host().wait_until("casd's link", [this] { return count() == 2; });
    api().cleanup();
    const int after_cleanup = count();
    sim().casd_vanish();
    const bool vanish_seen = host().wait_until("the first watch to see casd go", [] {
      return count_lines(lost_line(contract::casd.bus_name)) > 0;
    });
    const std::size_t appeared = count_lines(appeared_line(contract::casd.bus_name));
    sim().casd_appear();
    const bool appear_seen = host().wait_until("the first watch to see casd back", [&] {
      return count_lines(appeared_line(contract::casd.bus_name)) > appeared;
    });
    fprintf(stderr, "linked %d, after slot 1 %d, vanish seen %d, appear seen %d, after %d\n",
            linked, after_cleanup, vanish_seen, appear_seen, count());
    _exit(0);
  };
  EXPECT_EXIT(stranded_host(), ::testing::ExitedWithCode(0),
              "linked 1, after slot 1 -1, vanish seen 1, appear seen 1, after -1");
}

// --------------------------------------------------------------------- fork

// A line from fd within timeout, or "" at its end or the timeout.
std::string read_line_within(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// A forked child of the test process that runs body, with a pipe each way;
// killed and reaped when it goes out of scope.
class forked_child {
 public:
  template <class F>
  explicit forked_child(F body) {
    int go[2], back[2];
    if (pipe(go) != 0 || pipe(back) != 0) ADD_FAILURE() << "pipe: " << g_strerror(errno);
    pid_ = fork();
    if (pid_ == 0) {
      close(go[1]);
      close(back[0]);
      _exit(body(go[0], back[1]));
    }
    close(go[0]);
    close(back[1]);
    to_ = go[1];
    from_ = back[0];
  }
  ~forked_child() {
    close(to_);
    close(from_);
    if (pid_ > 0) kill(pid_, SIGKILL);
    reap();
  }
  forked_child(const forked_child &) = delete;
  forked_child &operator=(const forked_child &) = delete;

  void poke() { ASSERT_EQ(write(to_, "g", 1), 1); }
  std::string answer() { return read_line_within(from_, 30s); }
  int reap() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class forked : public plugin_test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plugin_test::SetUp());
    sim().set_detectors({{"lid", true}, {"door", false}});
    sim().casd_appear();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // The lock the plugin holds across casd's calls, exported by name.
  GMutex *casd_lock() {
    return static_cast<GMutex *>(dlsym(host().dl_handle(), "g__proxy_casd_lock"));
  }
};

// Forked while another thread is inside a call to casd: the child inherits
// casd's lock held by a thread it does not have, so every slot that takes
// the lock waits for ever there.
TEST_F(forked, while_a_call_is_under_way_the_child_finds_casds_lock_held) {
  GMutex *lock = casd_lock();
  ASSERT_NE(lock, nullptr);
  sim().set_detector_mode(sim::reply_mode::hang);
  std::thread inside([this] { vtest::get_values(api(), CASING_TYPE, 3000); });
  ASSERT_NO_FATAL_FAILURE(wait_for("casd to hold the call",
                                   [this] { return sim().counts().get_detector_states >= 1; }));
  {
    forked_child child([lock](int, int) { return g_mutex_trylock(lock) ? 1 : 0; });
    const int status = child.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child could take casd's lock (status " << status << ")";
  }
  sim().set_detector_mode(sim::reply_mode::normal);
  inside.join();
}

// Forked when no call is under way: the child answers slots 2 and 3 from
// the cache it copied, whatever casd does afterwards. (Its slot 5 answers
// -1 after its timeout, or never: GDBus's worker thread, which the child
// lacks, may have held the connection's lock at the fork.)
TEST_F(forked, quietly_the_child_answers_what_the_parent_knew_at_the_fork) {
  forked_child child([this](int go, int back) {
    char c;
    while (read(go, &c, 1) == 1) {
      dprintf(back, "types 0x%x, items %d\n", api().get_supported_types(short_timeout_ms),
              api().get_nr_of_items(CASING_TYPE, short_timeout_ms));
    }
    return 0;
  });
  const std::string at_the_fork = "types 0x20, items 2";
  static_assert(CASING_TYPE == 0x20);

  sim().set_detectors({{"lid", true}, {"door", false}, {"hatch", false}});
  ASSERT_NO_FATAL_FAILURE(wait_for("the parent to see 3 detectors",
                                   [this] { return api().get_nr_of_items(CASING_TYPE, 0) == 3; }));
  ASSERT_NO_FATAL_FAILURE(child.poke());
  EXPECT_EQ(child.answer(), at_the_fork);

  ASSERT_NO_FATAL_FAILURE(set_presence(false, false));
  EXPECT_EQ(api().get_supported_types(0), TYPES_NOT_READY);
  ASSERT_NO_FATAL_FAILURE(child.poke());
  EXPECT_EQ(child.answer(), at_the_fork);
}

// ------------------------------------------------------------ spoofed replies

// A dbus-daemon with the system bus's default policy (deny by default,
// replies only when requested) and the holes the services' own policy files
// punch: owning and calling their names.
class system_policy_config {
 public:
  system_policy_config() {
    g_autoptr(GError) error = nullptr;
    g_autofree char *dir = g_dir_make_tmp("velk-policy-XXXXXX", &error);
    if (dir == nullptr) ADD_FAILURE() << error->message;
    dir_ = dir ? dir : "/nonexistent";
    const std::string include_dir = dir_ + "/system.d";
    g_mkdir(include_dir.c_str(), 0700);
    g_autofree char *holes = g_markup_printf_escaped(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><policy context=\"default\">\n"
        "  <allow own=\"%s\"/><allow own=\"%s\"/>\n"
        "  <allow send_destination=\"%s\"/><allow send_destination=\"%s\"/>\n"
        "</policy></busconfig>\n",
        contract::casd.bus_name, contract::io2d.bus_name, contract::casd.bus_name,
        contract::io2d.bus_name);
    const std::string config = sim::private_bus::system_bus_config(dir_, include_dir);
    path_ = dir_ + "/system.conf";
    if (!g_file_set_contents((include_dir + "/services.conf").c_str(), holes, -1, &error) ||
        !g_file_set_contents(path_.c_str(), config.c_str(), -1, &error))
      ADD_FAILURE() << error->message;
  }
  ~system_policy_config() {
    for (const char *name : {"/system.d/services.conf", "/system.d", "/system.conf"})
      g_remove((dir_ + name).c_str());
    g_rmdir(dir_.c_str());
  }
  system_policy_config(const system_policy_config &) = delete;
  system_policy_config &operator=(const system_policy_config &) = delete;
  sim::private_bus::config_file file() const { return {path_}; }

 private:
  std::string dir_, path_;
};

// The serial of the plugin's latest GetDetectorStates call, seen leaving its
// connection.
std::atomic<guint32> call_serial{0};

GDBusMessage *catch_serial(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                           gpointer) noexcept {
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_member(message), contract::get_detector_states_method) == 0)
    call_serial.store(g_dbus_message_get_serial(message));
  return message;
}

struct spoof_case {
  const char *label;
  bool system_policy;
  int result;    // slot 5's answer
  bool spoofed;  // its records are the spoofed ones
};

const spoof_case spoof_cases[] = {
    {.label = "permissive_bus_takes_it", .system_policy = false, .result = 2, .spoofed = true},
    {.label = "system_policy_drops_it",
     .system_policy = true,
     .result = CASING_NO_DATA,
     .spoofed = false},
};

// A third connection answers GetDetectorStates in casd's place while casd
// holds the call, told the call's serial (its best case). The plugin does
// not check a reply's sender: what stops the reply is the bus's policy.
class spoofed_reply : public ::testing::TestWithParam<spoof_case> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(system_bus::taken()) << "each test needs a process of its own";
    if (GetParam().system_policy) {
      config_ = std::make_unique<system_policy_config>();
      bus_ = std::make_unique<sim::private_bus>(config_->file());
    } else {
      bus_ = std::make_unique<sim::private_bus>();
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    plugin_conn_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    ASSERT_NE(plugin_conn_, nullptr) << error->message;
    g_dbus_connection_set_exit_on_close(plugin_conn_, FALSE);
    third_ = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(third_, nullptr) << error->message;
    g_dbus_connection_set_exit_on_close(third_, FALSE);
    services_ = std::make_unique<sim::services>(bus_->address());
    host_ = std::make_unique<plugin_host>(plugin_under_test());
  }
  void TearDown() override {
    host_.reset();
    services_.reset();
    if (third_ != nullptr) g_object_unref(third_);
    if (plugin_conn_ != nullptr) g_object_unref(plugin_conn_);
    bus_.reset();
  }

  void send_spoof(guint32 serial) {
    g_autoptr(GDBusMessage) reply = g_dbus_message_new();
    g_dbus_message_set_message_type(reply, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    g_dbus_message_set_flags(reply, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_message_set_reply_serial(reply, serial);
    g_dbus_message_set_destination(reply, g_dbus_connection_get_unique_name(plugin_conn_));
    g_dbus_message_set_body(reply,
                            g_variant_new_parsed("([('spoofed-1', false), ('spoofed-2', true)],)"));
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_dbus_connection_send_message(third_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, &error))
        << error->message;
  }

  std::unique_ptr<system_policy_config> config_;
  std::unique_ptr<sim::private_bus> bus_;
  GDBusConnection *plugin_conn_ = nullptr;  // GIO's system bus singleton, the plugin's
  GDBusConnection *third_ = nullptr;
  std::unique_ptr<sim::services> services_;
  std::unique_ptr<plugin_host> host_;
};

TEST_P(spoofed_reply, in_casds_place) {
  const spoof_case &c = GetParam();
  const casing_plugin_api &api = host_->api();
  services_->set_detectors({{"lid", true}, {"door", false}});
  services_->casd_appear();
  ASSERT_EQ(host_->init(), 0);
  ASSERT_TRUE(host_->wait_until(
      "casd's link", [&] { return api.get_nr_of_items(CASING_TYPE, answered_timeout_ms) == 2; }));
  services_->set_detector_mode(sim::reply_mode::hang);
  g_dbus_connection_add_filter(plugin_conn_, catch_serial, nullptr, nullptr);

  // Long enough for the spoof to arrive first; the held call times out
  // only if nothing else answers it.
  values_result got;
  std::thread call([&] { got = vtest::get_values(api, CASING_TYPE, answered_timeout_ms); });
  const bool sent = host_->wait_until("the plugin's call", [] { return call_serial.load() != 0; });
  if (sent) send_spoof(call_serial.load());
  call.join();
  ASSERT_TRUE(sent);

  EXPECT_EQ(got.result, c.result);
  if (c.spoofed) {
    // A detector's state is the negation of its value.
    EXPECT_EQ(got.records, (std::vector<record>{{1, "spoofed-1", true}, {2, "spoofed-2", false}}));
  }
  host_->cleanup();
}

INSTANTIATE_TEST_SUITE_P(cases, spoofed_reply, ::testing::ValuesIn(spoof_cases), case_label{});

}  // namespace
}  // namespace vtest
