// SPDX-License-Identifier: MIT
// The host guide's C host, built from the document itself: the same, right answer
// on every run of every shipped scenario, the bus names of the contract, and
// the guide's recipe for a system bus that goes away and comes back, driven
// through the built plugin over a real dbus-daemon.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "contract.h"
#include "private_bus.h"
#include "programs.h"
#include "readme_host_api.h"
#include "records.h"
#include "sim_services.h"

namespace {

// Runs of the example per scenario. Its old wait was wrong three times in
// four with both services present; fifty right runs in a row leave no room
// for such a race.
constexpr int runs = 50;

using vtest::deadline;
using vtest::record;

const std::string host_path = VELK_README_HOST;

// What the example prints on stdout and its exit status, for one setting of
// the bus.
struct answer_case {
  const char *label;
  const char *scenario;  // in sim/scenarios, served by casing-sim; null: no bus at all
  const char *output;    // lines joined with '\n'
  int status;
};

const answer_case answer_cases[] = {
    {.label = "detectors",
     .scenario = "detectors.ini",
     .output = "1 front-cover true\n2 rear-cover false",
     .status = 0},
    {.label = "fallback",
     .scenario = "fallback.ini",
     .output = "1 DI1 true\n2 DI3 false",
     .status = 0},
    {.label = "casd_failing", .scenario = "casd-failing.ini", .output = "1 DI7 true", .status = 0},
    {.label = "no_bus", .scenario = nullptr, .output = "no records: -1", .status = 1},
};

std::string answer_text(const std::string &out, int status) {
  return out + "\n(exit " + std::to_string(status) + ")";
}

class readme_host : public ::testing::TestWithParam<answer_case> {
 protected:
  void SetUp() override {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  GMainContext *ctx_ = nullptr;
};

TEST_P(readme_host, gives_the_same_right_answer_on_every_run) {
  const answer_case &c = GetParam();
  sim::private_bus bus;
  std::unique_ptr<vtest::child> sim;
  // Without a scenario the address names a socket nobody listens on.
  std::string address = bus.address();
  if (c.scenario != nullptr) {
    sim = std::make_unique<vtest::child>(
        "casing-sim",
        std::vector<std::string>{vtest::sim_path, "--scenario", vtest::scenario(c.scenario)},
        std::vector<vtest::env_change>{{"DBUS_SYSTEM_BUS_ADDRESS", address}}, ctx_);
    ASSERT_TRUE(sim->expect_out("ready ", deadline)) << sim->transcript();
  } else {
    bus.stop();
  }
  // ThreadSanitizer waits a second at every exit unless told not to.
  const char *tsan = std::getenv("TSAN_OPTIONS");
  const std::vector<vtest::env_change> env = {
      {"DBUS_SYSTEM_BUS_ADDRESS", address},
      {"G_DEBUG", "fatal-warnings"},
      {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"}};

  // Each distinct answer and how many runs gave it.
  std::map<std::string, int> answers;
  std::string first_transcript;
  for (int run = 0; run < runs; ++run) {
    vtest::child host("readme_host", {host_path}, env, ctx_);
    const std::optional<int> status = host.finish(deadline);
    ASSERT_TRUE(status) << "the example did not end\n" << host.transcript();
    // Only the no-bus case has something to say on stderr.
    if (c.scenario != nullptr) {
      EXPECT_EQ(host.err(), "") << host.transcript();
    }
    const std::string answer = answer_text(host.out(), *status);
    if (answers.empty() || answers.count(answer) == 0) first_transcript += host.transcript();
    ++answers[answer];
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{answer_text(c.output, c.status), runs}}))
      << first_transcript;

  if (sim) {
    sim->send("quit");
    EXPECT_EQ(sim->finish(deadline), 0) << sim->transcript();
  }
}

INSTANTIATE_TEST_SUITE_P(cases, readme_host, ::testing::ValuesIn(answer_cases),
                         vtest::case_label());

TEST(readme_host_source, has_an_answer_for_every_shipped_scenario) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDir) dir = g_dir_open(vtest::scenarios_dir, 0, &error);
  ASSERT_TRUE(dir) << error->message;
  int shipped = 0;
  while (const char *name = g_dir_read_name(dir)) {
    if (!g_str_has_suffix(name, ".ini")) continue;
    ++shipped;
    bool found = false;
    for (const answer_case &c : answer_cases)
      found |= c.scenario && std::string(c.scenario) == name;
    EXPECT_TRUE(found) << name << " has no row in answer_cases";
  }
  EXPECT_GT(shipped, 0);
}

TEST(readme_host_source, watches_the_names_of_the_contract_in_the_plugins_order) {
  ASSERT_EQ(readme_service_count(), 2);
  EXPECT_STREQ(readme_service_name(0), velk::contract::casd.bus_name);
  EXPECT_STREQ(readme_service_name(1), velk::contract::io2d.bus_name);
}

// ------------------------------------------------------------------ bus loss

void on_closed(GDBusConnection *, gboolean, GError *, gpointer closed) noexcept {
  *static_cast<bool *>(closed) = true;
}

// While it lives, GLib's criticals are logged but not fatal (G_DEBUG may
// make them so): slot 0 on a closed connection makes GIO log some.
class criticals_not_fatal {
 public:
  criticals_not_fatal()
      : fatal_(g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK))) {}
  ~criticals_not_fatal() { g_log_set_always_fatal(fatal_); }
  criticals_not_fatal(const criticals_not_fatal &) = delete;
  criticals_not_fatal &operator=(const criticals_not_fatal &) = delete;

 private:
  GLogLevelFlags fatal_;
};

// A host process as the guide's casing_start expects it: the system bus is
// the private one, and a main context of the host's own is thread-default.
class bus_loss : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before anything in the process asks GIO for the system bus.
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1), 0);
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    void *plugin = dlopen(vtest::plugin_path, RTLD_NOW);
    ASSERT_TRUE(plugin) << dlerror();
    api_ = static_cast<const casing_plugin_api *>(dlsym(plugin, CASING_PLUGIN_API_SYMBOL));
    ASSERT_TRUE(api_);
    services_ = std::make_unique<sim::services>(bus_.address());
  }
  void TearDown() override {
    services_.reset();
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // Iterates the host's context until done(); done() is also looked at every
  // few ms, for conditions that other threads change.
  void wait_for(const std::string &what, const std::function<bool()> &done) {
    GSource *tick = g_timeout_source_new(5);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx_);
    const bool held = vtest::iterate_until(ctx_, done, deadline);
    g_source_destroy(tick);
    g_source_unref(tick);
    ASSERT_TRUE(held) << "waited in vain for " << what;
  }

  // Slot 5, the records copied out and released.
  int get_values(std::vector<record> &out, int timeout = 5000) {
    vtest::values_result r = vtest::get_values(*api_, CASING_TYPE, timeout);
    out = std::move(r.records);
    return r.result;
  }

  // Stops the daemon and waits for the connection's closed signal, whose
  // default handler is where GIO would raise SIGTERM: the host still being
  // here after it is the point.
  void lose_the_bus(GDBusConnection *bus) {
    bool closed = false;
    const gulong handler = g_signal_connect(bus, "closed", G_CALLBACK(on_closed), &closed);
    bus_.stop();
    wait_for("the closed signal", [&] { return closed; });
    g_signal_handler_disconnect(bus, handler);
  }

  // A new daemon at the same address, casd on it with three detectors and
  // io2d with no port.
  void new_bus() {
    bus_.start();
    services_.reset();
    services_ = std::make_unique<sim::services>(bus_.address());
    services_->set_detectors({{"lid", true}, {"door", false}, {"hatch", true}});
    services_->casd_appear();
    services_->io2d_appear();
  }

  sim::private_bus bus_;
  GMainContext *ctx_ = nullptr;
  const casing_plugin_api *api_ = nullptr;
  std::unique_ptr<sim::services> services_;
  // Set by a test that makes GIO log criticals; ends after TearDown.
  std::optional<criticals_not_fatal> criticals_not_fatal_;
};

TEST_F(bus_loss, host_lives_answers_no_data_and_the_readme_recipe_brings_the_links_back) {
  services_->set_detectors({{"front-cover", false}, {"rear-cover", true}});
  services_->casd_appear();
  GDBusConnection *bus = readme_casing_start(api_);
  ASSERT_TRUE(bus);
  std::vector<record> before;
  ASSERT_EQ(get_values(before), 2);
  EXPECT_EQ(before, (std::vector<record>{{1, "front-cover", true}, {2, "rear-cover", false}}));

  // A slot 5 in flight, with GIO's default timeout, when the bus dies.
  services_->set_detector_mode(sim::reply_mode::hang);
  services_->reset_counts();
  int in_flight = 0;
  // Joins also when an assertion below ends the test early.
  std::jthread reader([&] {
    std::vector<record> ignored;
    in_flight = get_values(ignored, -1);
  });
  ASSERT_NO_FATAL_FAILURE(wait_for("the call to reach casd",
                                   [&] { return services_->counts().get_detector_states == 1; }));
  ASSERT_NO_FATAL_FAILURE(lose_the_bus(bus));
  reader.join();
  EXPECT_EQ(in_flight, CASING_NO_DATA);
  std::vector<record> none;
  EXPECT_EQ(get_values(none), CASING_NO_DATA);
  ASSERT_NO_FATAL_FAILURE(wait_for("the plugin's watches to report the loss", [&] {
    return api_->get_supported_types(5000) == TYPES_NOT_READY;
  }));
  EXPECT_EQ(api_->get_nr_of_items(CASING_TYPE, 5000), CASING_NO_DATA);

  new_bus();
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  // The links stay down: the plugin's watches belong to the closed connection.
  EXPECT_EQ(api_->get_supported_types(5000), TYPES_NOT_READY);
  EXPECT_EQ(get_values(none), CASING_NO_DATA);

  readme_casing_stop(api_, bus);
  bus = readme_casing_start(api_);
  ASSERT_TRUE(bus);
  EXPECT_FALSE(g_dbus_connection_is_closed(bus));
  std::vector<record> after;
  EXPECT_EQ(get_values(after), 3);
  EXPECT_EQ(after,
            (std::vector<record>{{1, "lid", false}, {2, "door", true}, {3, "hatch", false}}));
  EXPECT_EQ(api_->get_supported_types(5000), CASING_TYPE);
  readme_casing_stop(api_, bus);
}

TEST_F(bus_loss, the_recipe_brings_no_link_up_while_the_host_keeps_the_old_connection) {
  services_->set_detectors({{"front-cover", false}});
  services_->casd_appear();
  GDBusConnection *bus = readme_casing_start(api_);
  ASSERT_TRUE(bus);
  ASSERT_EQ(api_->get_supported_types(5000), CASING_TYPE);
  GDBusConnection *kept = G_DBUS_CONNECTION(g_object_ref(bus));
  ASSERT_NO_FATAL_FAILURE(lose_the_bus(bus));
  ASSERT_NO_FATAL_FAILURE(new_bus());
  // "Error while sending AddMatch() message: The connection is closed", here
  // and in TearDown's iterations.
  criticals_not_fatal_.emplace();

  readme_casing_stop(api_, bus);
  bus = readme_casing_start(api_);
  // g_bus_get hands back the closed connection, and casing_start returns.
  EXPECT_EQ(bus, kept);
  EXPECT_TRUE(g_dbus_connection_is_closed(kept));
  EXPECT_EQ(api_->get_supported_types(5000), TYPES_NOT_READY);
  std::vector<record> none;
  EXPECT_EQ(get_values(none), CASING_NO_DATA);
  readme_casing_stop(api_, bus);
  g_object_unref(kept);
}

}  // namespace
