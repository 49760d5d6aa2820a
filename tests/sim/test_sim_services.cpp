// SPDX-License-Identifier: MIT
// The simulated services as a client on the bus sees them: the properties
// that GIO's proxies load, one connection per service, and the bus's own
// error when a name cannot be owned.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "child_process.h"
#include "glib_ptr.h"
#include "private_bus.h"
#include "programs.h"
#include "sim_services.h"

namespace {

using velk::contract::num_detectors_property;
using velk::contract::properties_interface;

// Runs simulated casd and io2d services on a private bus and compares what a separate client
// connection receives with fixed replies and error names. Most traffic goes through call(), which
// folds a D-Bus reply, a remote error or a local timeout into one outcome that tests compare as
// text. The sim_services fixture brings both services up before a test body runs; the
// parameterised test then steps through the Properties reply modes. The denied_name fixture starts
// a bus whose policy refuses casd's name, and checks the error both in process and from the
// standalone simulator program.
GDBusConnection *connect_to(const std::string &address) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *c = sim::connect_to_bus(address, &error);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  return c;
}

// What one call gave: a reply (printed) or a D-Bus error name.
struct outcome {
  std::string reply = {};
  std::string error = {};
};

// Blocks until a reply, an error or timeout_ms. A floating args value is consumed by the call, so
// callers pass g_variant_new() results directly and release nothing.
outcome call(GDBusConnection *c, const char *dest, const char *path, const char *iface,
             const char *method, GVariant *args, int timeout_ms = 5000) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) r =
      g_dbus_connection_call_sync(c, dest, path, iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!r) {
    // Gives NULL unless the error came from the peer or the bus. Local failures are told apart
    // after it: a timeout becomes the fixed word "timeout", and others keep GLib's message.
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    if (name) return {"", name};
    return {"",
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? "timeout" : error->message};
  }
  // FALSE leaves out type annotations, so the expected strings can say <2> whatever integer type
  // the variant holds. The text is copied into the outcome before g_autofree releases it.
  g_autofree char *text = g_variant_print(r, FALSE);
  return {text, ""};
}

outcome get_all(GDBusConnection *c, int timeout_ms = 5000) {
  return call(c, sim::casd_bus_name, sim::casd_object_path, properties_interface, "GetAll",
              g_variant_new("(s)", sim::casd_interface), timeout_ms);
}

outcome get(GDBusConnection *c, int timeout_ms = 5000) {
  return call(c, sim::casd_bus_name, sim::casd_object_path, properties_interface, "Get",
              g_variant_new("(ss)", sim::casd_interface, num_detectors_property), timeout_ms);
}

class sim_services : public ::testing::Test {
 protected:
  // Declaration order matters: svc and client are built from the address of bus, and destruction
  // runs in reverse, so both are gone before the bus is.
  sim::private_bus bus;
  sim::services svc{bus.address()};
  velk::object_ptr<GDBusConnection> client{connect_to(bus.address())};

  void SetUp() override {
    // Two entries, one true and one false; the expected property value is 2, so the false one
    // counts too.
    svc.set_detectors({{"a", true}, {"b", false}});
    svc.casd_appear();
    svc.io2d_appear();
    ASSERT_TRUE(svc.casd_present());
    ASSERT_TRUE(svc.io2d_present());
  }

  // Gives one string that serves both as a failure message and as text to search, with a newline
  // after each entry.
  std::string journal() const {
    std::string all;
    for (const auto &l : svc.journal()) all += l + "\n";
    return all;
  }
};

// Must stay above properties_cases: both are initialised at run time in the order they are
// defined, and the table copies this string.
const std::string all_two = std::string("({'") + num_detectors_property + "': <2>},)";
constexpr const char *get_two = "(<2>,)";

// One row of the table. Designated initialisers must follow the order of these fields, and name
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct properties_case {
  const char *name;
  sim::reply_mode mode = sim::reply_mode::normal;
  unsigned delay_ms = 0;
  outcome get_all, get;
};

const properties_case properties_cases[] = {
    {.name = "normal", .get_all = {.reply = all_two}, .get = {.reply = get_two}},
    {.name = "delayed", .delay_ms = 50, .get_all = {.reply = all_two}, .get = {.reply = get_two}},
    {.name = "error",
     .mode = sim::reply_mode::error,
     .get_all = {.error = sim::sim_error_name},
     .get = {.error = sim::sim_error_name}},
    {.name = "wrong_type",
     .mode = sim::reply_mode::wrong_type,
     .get_all = {.reply = "('not the reply you expected',)"},
     .get = {.reply = "('not the reply you expected',)"}},
    // Never answered: the caller's own timeout ends the call.
    {.name = "hang",
     .mode = sim::reply_mode::hang,
     .get_all = {.error = "timeout"},
     .get = {.error = "timeout"}},
};

// Inherits SetUp, so every row starts with a new bus and newly started services, and no mode leaks
// from one row to the next.
class properties_mode : public sim_services,
                        public ::testing::WithParamInterface<properties_case> {};

TEST_P(properties_mode, answers_get_and_get_all) {
  const properties_case &c = GetParam();
  svc.set_properties_mode(c.mode, c.delay_ms);
  svc.reset_counts();
  // The hang row waits out its timeout twice, about 400 ms in all. The other rows keep a wide
  // margin, which the 50 ms delay fits well inside.
  const int timeout = c.mode == sim::reply_mode::hang ? 200 : 5000;
  const outcome all = get_all(client.get(), timeout);
  const outcome one = get(client.get(), timeout);
  // Both fields are compared, so a row that expects a reply also demands an empty error, and the
  // reverse.
  EXPECT_EQ(all.reply, c.get_all.reply) << journal();
  EXPECT_EQ(all.error, c.get_all.error) << journal();
  EXPECT_EQ(one.reply, c.get.reply) << journal();
  EXPECT_EQ(one.error, c.get.error) << journal();
  // Get and GetAll share one counter, and calls that were failed or left hanging are counted too.
  EXPECT_EQ(svc.counts().get_properties, 2u);
  EXPECT_NE(journal().find("Properties.GetAll"), std::string::npos) << journal();
}

INSTANTIATE_TEST_SUITE_P(cases, properties_mode, ::testing::ValuesIn(properties_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(sim_services, fail_next_property_reads_then_the_mode_applies) {
  svc.set_properties_mode(sim::reply_mode::normal);
  // The budget of two is spent by whichever reads come first: here GetAll takes one and Get the
  // other, and the third read falls back to the normal mode. All three are counted.
  svc.fail_next_property_reads(2);
  svc.reset_counts();
  EXPECT_EQ(get_all(client.get()).error, sim::sim_error_name);
  EXPECT_EQ(get(client.get()).error, sim::sim_error_name);
  EXPECT_EQ(get_all(client.get()).reply, all_two);
  EXPECT_EQ(svc.counts().get_properties, 3u);
}

TEST_F(sim_services, hung_property_reads_are_dropped_when_the_mode_changes) {
  svc.set_properties_mode(sim::reply_mode::hang);
  // The client gives up after 100 ms, but the service still holds the call. Changing the mode is
  // what drops it, and the journal records that.
  EXPECT_EQ(get_all(client.get(), 100).error, "timeout");
  svc.set_properties_mode(sim::reply_mode::normal);
  EXPECT_NE(journal().find("held Properties calls dropped"), std::string::npos) << journal();
  EXPECT_EQ(get_all(client.get()).reply, all_two);
}

// Asks the bus itself, not the service. The result is the printed tuple, such as "(':1.5',)", or
// an empty string when the name has no owner.
std::string owner_of(GDBusConnection *c, const char *name) {
  const outcome o = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", name));
  return o.reply;
}

TEST_F(sim_services, each_service_owns_its_name_from_a_connection_of_its_own) {
  // A bus gives every connection its own unique name, so different names prove two connections.
  EXPECT_NE(svc.unique_name(), svc.io2d_unique_name());
  EXPECT_EQ(owner_of(client.get(), sim::casd_bus_name), "('" + svc.unique_name() + "',)");
  EXPECT_EQ(owner_of(client.get(), sim::io2d_bus_name), "('" + svc.io2d_unique_name() + "',)");
}

// A bus that refuses casd's name to everyone.
std::string deny_casd_config() {
  g_autoptr(GError) error = nullptr;
  g_autofree char *path = nullptr;
  // Creates the file and returns it open. Just the path is needed, so the descriptor is closed and
  // the contents are written by name below.
  const int fd = g_file_open_tmp("velk-casing-deny-XXXXXX.conf", &path, &error);
  EXPECT_GE(fd, 0) << (error ? error->message : "");
  close(fd);
  // In a bus policy a later matching rule overrides an earlier one, so the deny has to follow the
  // general allow. Other names can still be owned, which lets io2d appear on the same bus.
  g_autofree char *text = g_strdup_printf(
      "<busconfig>\n"
      "  <listen>unix:tmpdir=/tmp</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <deny own=\"%s\"/>\n"
      "    <allow send_destination=\"*\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n",
      sim::casd_bus_name);
  EXPECT_TRUE(g_file_set_contents(path, text, -1, &error)) << (error ? error->message : "");
  return path;
}

class denied_name : public ::testing::Test {
 protected:
  // Has to precede bus, whose initialiser reads this path. TearDown runs before the members are
  // destroyed, so the file outlives the test body.
  std::string config = deny_casd_config();
  sim::private_bus bus{sim::private_bus::config_file{config}};
  void TearDown() override { g_remove(config.c_str()); }
};

TEST_F(denied_name, the_bus_error_is_reported) {
  sim::services svc(bus.address());
  svc.casd_appear();
  EXPECT_FALSE(svc.casd_present());
  EXPECT_NE(svc.last_error().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << svc.last_error();
  // A name the policy allows still works after the refusal, and this success also clears the last
  // error.
  svc.io2d_appear();
  EXPECT_TRUE(svc.io2d_present());
  EXPECT_EQ(svc.last_error(), "");
}

TEST_F(denied_name, casing_sim_exits_with_the_bus_error) {
  vtest::thread_context ctx;
  vtest::child sim("casing-sim", {vtest::sim_path, "--address", bus.address(), "--exit-on-eof"}, {},
                   ctx.get());
  sim.close_stdin();
  const std::optional<int> status = sim.finish(vtest::deadline);
  ASSERT_TRUE(status) << sim.transcript();
  EXPECT_NE(*status, 0);
  EXPECT_LT(*status, 128) << "ended by a signal, not on its own\n" << sim.transcript();
  EXPECT_NE(sim.err_text().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << sim.transcript();
  EXPECT_EQ(sim.out_text().find("ready"), std::string::npos) << sim.transcript();
}

}  // namespace
