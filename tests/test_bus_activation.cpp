// SPDX-License-Identifier: MIT
// On a bus that can start casd on demand (a .service file in its service
// folder), the property reload starts nothing: it calls only the name's
// owner, with NO_AUTO_START, and makes no call without one. The proxy build
// keeps its designed behaviour: built while the name has no owner, it asks
// the bus to start casd, and a start that fails is its one error line.
//
// casd's .service file runs a shell that notes the start in a file and
// exits 1 without taking the name, so every start is counted and fails at
// once (an exit of 0 would leave the bus waiting for the name, as for a
// service that forks).
#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "plugin_test.h"

namespace vtest {
namespace {

namespace contract = velk::contract;

// Method calls sent to casd's well-known name, seen by a monitor of the bus:
// only such a call (or StartServiceByName) can start casd.
class well_known_calls {
 public:
  explicit well_known_calls(const std::string &address) {
    g_autoptr(GError) error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) g_error("monitor: %s", error->message);
    filter_ = g_dbus_connection_add_filter(connection_, on_message, this, nullptr);
    g_autofree char *to_casd =
        g_strdup_printf("type='method_call',destination='%s'", contract::casd.bus_name);
    const char *rules[] = {to_casd, "type='method_call',member='StartServiceByName'", nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) g_error("monitor: %s", error->message);
  }
  ~well_known_calls() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  well_known_calls(const well_known_calls &) = delete;
  well_known_calls &operator=(const well_known_calls &) = delete;

  struct counts {
    unsigned calls = 0;           // to casd's well-known name, auto-start allowed
    unsigned no_auto_start = 0;   // to casd's well-known name, NO_AUTO_START
    unsigned start_requests = 0;  // StartServiceByName for casd
  };
  counts from(const std::string &sender) {
    std::lock_guard lock(mu_);
    return by_sender_[sender];
  }

 private:
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer data) {
    auto *self = static_cast<well_known_calls *>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    const char *sender = g_dbus_message_get_sender(message);
    const char *destination = g_dbus_message_get_destination(message);
    std::lock_guard lock(self->mu_);
    counts &c = self->by_sender_[sender != nullptr ? sender : ""];
    if (g_strcmp0(destination, contract::casd.bus_name) == 0) {
      (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START) != 0
          ? ++c.no_auto_start
          : ++c.calls;
    } else if (g_strcmp0(g_dbus_message_get_member(message), "StartServiceByName") == 0) {
      GVariant *body = g_dbus_message_get_body(message);
      const char *name = nullptr;
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(su)"))) {
        g_variant_get(body, "(&su)", &name, nullptr);
      }
      if (g_strcmp0(name, contract::casd.bus_name) == 0) ++c.start_requests;
    }
    // Dropped: GIO would answer a call it holds for its own, and the bus
    // ends a monitor that sends anything.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection *connection_ = nullptr;
  guint filter_ = 0;
  // Made before GDBus's worker thread starts and never destroyed: the
  // filter's data passes through GLib, where TSan cannot see the order.
  static inline std::mutex mu_;
  static inline auto &by_sender_ = *new std::map<std::string, counts>;  // guarded by mu_
};

class bus_activation : public plugin_test {
 protected:
  bus_activation() { activatable_bus = true; }

  void SetUp() override {
    plugin_test::SetUp();
    if (HasFatalFailure()) return;
    const std::string &dir = env().bus().service_dir();
    starts_path_ = dir + "/casd-starts";
    std::ofstream service(dir + "/casd.service");
    service << "[D-BUS Service]\nName=" << contract::casd.bus_name
            << "\nExec=/bin/sh -c 'echo started >> " << starts_path_ << "; exit 1'\n";
    ASSERT_TRUE(service.good());
    monitor_ = std::make_unique<well_known_calls>(env().bus().address());
  }
  void TearDown() override {
    monitor_.reset();
    plugin_test::TearDown();
  }

  // Starts of casd so far.
  std::size_t starts() const {
    std::ifstream in(starts_path_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // What the plugin sent that could start casd.
  well_known_calls::counts plugin_calls() {
    return monitor_->from(g_dbus_connection_get_unique_name(env().bus().connection()));
  }
  std::size_t setup_failed_lines() const { return count_lines_of(contract::proxy_setup_failed); }

  // casd appears and vanishes 300 times on a thread of its own, which sets
  // done after the last vanish; false if that took past the deadline.
  bool flap_casd(std::atomic<bool> &done) {
    std::thread flapper([&] {
      for (int i = 0; i < 300; ++i) {
        sim().casd_appear();
        sim().casd_vanish();
      }
      done = true;
    });
    const bool flapped = wait_until(
        "300 flaps", [&] { return done.load(); }, std::chrono::seconds(60));
    flapper.join();
    return flapped;
  }

  // The last vanish handled: casd is gone for good.
  void wait_for_casd_gone() {
    ASSERT_NO_FATAL_FAILURE(wait_for("the plugin to see casd gone", [&] {
      return api().get_supported_types(answered_timeout_ms) == TYPES_NOT_READY;
    }));
  }

  std::string starts_path_;
  std::unique_ptr<well_known_calls> monitor_;
};

// The counter counts: a call to casd's name that allows auto-start, from a
// connection of the test's own while casd is absent, starts it.
TEST_F(bus_activation, a_direct_call_starts_casd) {
  ASSERT_NO_FATAL_FAILURE(start());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) own = g_dbus_connection_new_for_address_sync(
      env().bus().address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(own, nullptr) << error->message;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      own, contract::casd.bus_name, contract::casd.object_path, contract::properties_interface,
      "GetAll", g_variant_new("(s)", contract::casd.interface_name), nullptr,
      G_DBUS_CALL_FLAGS_NONE, answered_timeout_ms, nullptr, &error);
  EXPECT_EQ(reply, nullptr) << "the start fails: the shell never takes the name";
  EXPECT_EQ(starts(), 1u);
}

TEST_F(bus_activation, absent_casd_is_not_started) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(plugin_calls().calls, 0u);
  EXPECT_EQ(plugin_calls().start_requests, 0u);
}

// Present without NumDetectors, answering GetAll or refusing it a while: the
// reload goes to the owner, with NO_AUTO_START or to a unique name.
struct present_case {
  const char *label;
  unsigned refused_reads;     // GetAll calls refused (the proxy's own load first)
  std::size_t get_all_calls;  // in all, until one is answered
};

const present_case present_cases[] = {
    {.label = "reload_answered", .refused_reads = 0, .get_all_calls = 2},
    {.label = "reload_retried", .refused_reads = 3, .get_all_calls = 4},
};

class bus_activation_present : public bus_activation,
                               public ::testing::WithParamInterface<present_case> {};

TEST_P(bus_activation_present, casd_without_num_detectors) {
  sim().set_num_detectors(num_detectors_absent());
  sim().fail_next_property_reads(GetParam().refused_reads);
  sim().casd_appear();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_for("the reload's last GetAll", [&] {
    return get_all_calls(sim()) == GetParam().get_all_calls;
  }));
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(plugin_calls().calls, 0u);
  // GIO's proxy build asks for a start even of a name that has an owner; the
  // bus answers that it runs already.
  EXPECT_EQ(plugin_calls().start_requests, 1u);
  EXPECT_THAT(captured_log(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(cases, bus_activation_present, ::testing::ValuesIn(present_cases),
                         case_label{});

// casd takes its name and drops it before the plugin's handler runs: the
// proxy is built while the name has no owner, asks the bus to start casd as
// designed, and the failed start is the build's error line. No reload.
TEST_F(bus_activation, blip_start_fails_in_the_proxy_build) {
  sim().set_num_detectors(num_detectors_absent());
  ASSERT_NO_FATAL_FAILURE(start());
  sim().casd_appear();
  sim().casd_vanish();
  ASSERT_NO_FATAL_FAILURE(wait_for_line(lost_line(contract::casd.bus_name)));
  ASSERT_EQ(setup_failed_lines(), 1u) << "the designed failure of the build";
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(plugin_calls().start_requests, 1u);
  EXPECT_EQ(plugin_calls().calls, 0u);
  EXPECT_EQ(get_all_calls(sim()), 0u);
}

// casd flapping while the plugin follows it, with no NumDetectors, so that
// every proxy built with an owner starts a reload. Only proxy builds may ask
// for a start; the reload never sends to the well-known name.
TEST_F(bus_activation, flapping_reload_starts_nothing) {
  sim().set_num_detectors(num_detectors_absent());
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<bool> done{false};
  ASSERT_TRUE(flap_casd(done));
  ASSERT_NO_FATAL_FAILURE(wait_for_casd_gone());

  const well_known_calls::counts calls = plugin_calls();
  EXPECT_EQ(calls.calls, 0u) << "a call that could start casd, from the reload";
  EXPECT_EQ(calls.no_auto_start, 0u);
  // Every start asked for came from a proxy build; each one that failed is
  // one error line.
  EXPECT_LE(starts(), calls.start_requests);
  EXPECT_LE(setup_failed_lines(), calls.start_requests);
  std::printf(
      "flapping: 300 flaps, %zu GetAll, %u StartServiceByName, %zu starts, %zu "
      "build failures\n",
      get_all_calls(sim()), calls.start_requests, starts(), setup_failed_lines());
}

// The same with casd's detectors published and a reader polling slot 5: a
// reader's call on a proxy whose owner has just left goes to the well-known
// name, as GIO's proxy sends it, and may start casd. Not a mend: the figure
// of how often, and that every start was asked for by a build or such a call.
TEST_F(bus_activation, flapping_with_a_reader) {
  sim().set_detectors({{"lid", true}, {"door", false}});
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<bool> done{false};
  std::atomic<unsigned> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      casing_value *values = nullptr;
      const int n = api().get_values(CASING_TYPE, &values, answered_timeout_ms);
      if (n > 0) plugin_host::release(values, n);
      ++reads;
    }
  });
  const bool flapped = flap_casd(done);
  reader.join();
  ASSERT_TRUE(flapped);
  ASSERT_NO_FATAL_FAILURE(wait_for_casd_gone());

  const well_known_calls::counts calls = plugin_calls();
  EXPECT_EQ(calls.no_auto_start, 0u);
  EXPECT_LE(starts(), calls.start_requests + calls.calls);
  std::printf(
      "flapping with a reader: 300 flaps, %u reads, %u calls to the well-known name, %u "
      "StartServiceByName, %zu starts\n",
      reads.load(), calls.calls, calls.start_requests, starts());
}

}  // namespace
}  // namespace vtest
