// SPDX-License-Identifier: MIT
#include "kcasd_fixture.h"

#include <glib/gstdio.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "programs.h"

namespace ktest {

// Runs kcasd on fake devices and reads it back through the plugin, with one temporary folder per
// test holding its key file, device folder and sysfs tree. A test creates its devices, then calls
// start(), which launches the service and initialises the plugin once the service is on the bus.
// From there wait_values() polls the plugin until the expected answer comes. TearDown() stops the
// service before the destructor removes the folder.
const char *const fake_kcasd_path = KTEST_FAKE_KCASD;

kcasd_test::kcasd_test() : host_(vtest::plugin_path) {
  g_autofree char *d = g_dir_make_tmp("kcasd-test-XXXXXX", nullptr);
  dir_ = d;
  std::filesystem::create_directories(at("dev/input"));
  std::filesystem::create_directories(at("sys/class/hwmon"));
}

kcasd_test::~kcasd_test() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void kcasd_test::TearDown() {
  // A stop releases casd's name and ends cleanly (under ASan: no leak).
  if (kcasd_) {
    kcasd_->signal(SIGTERM);
    EXPECT_EQ(kcasd_->wait_exit(vtest::deadline), 0) << "kcasd did not stop cleanly";
  }
  // Checked after the stop, so an unclean exit also prints the transcript, and before the reset
  // that discards it.
  if (HasFailure() && kcasd_) std::fprintf(stderr, "%s", kcasd_->transcript().c_str());
  kcasd_.reset();
}

void kcasd_test::write_file(const std::string &name, const std::string &text) {
  const std::filesystem::path p = at(name);
  std::filesystem::create_directories(p.parent_path());
  // GLib writes a temporary file and renames it over the target, so a service polling the file
  // sees the old text or the new, not half of it.
  ASSERT_TRUE(g_file_set_contents(p.c_str(), text.c_str(), -1, nullptr)) << p;
}

void kcasd_test::start(const std::string &config, const std::vector<vtest::env_change> &env) {
  write_file("kcasd.conf", config);
  // A GLib warning or critical aborts kcasd, which then shows up as a failed wait or a nonzero
  // exit in TearDown().
  std::vector<vtest::env_change> all{{"G_DEBUG", "fatal-warnings"}};
  all.insert(all.end(), env.begin(), env.end());
  kcasd_ = std::make_unique<vtest::child>(
      "kcasd",
      std::vector<std::string>{fake_kcasd_path, "--config", at("kcasd.conf"), "--dev-root",
                               at("dev"), "--sysfs-root", at("sys")},
      all, host_.context());
  // The plugin must not be initialised before this line appears, or its first look could find no
  // service on the bus.
  ASSERT_TRUE(kcasd_->expect_err("serving on the bus as", vtest::deadline))
      << "kcasd did not start";
  host_.init();
  // The plugin's link is up once it counts casd's detectors (never 0 or -1 here).
  ASSERT_TRUE(host_.wait_until(
      "casd's NumDetectors in the plugin",
      [&] { return host_.api().get_nr_of_items(CASING_TYPE, 1000) > 0; }, vtest::deadline));
}

bool kcasd_test::wait_values(const std::vector<vtest::record> &want, int code) {
  vtest::values_result last;
  const bool ok = host_.wait_until(
      "slot 5's answer",
      [&] {
        last = vtest::get_values(host_.api(), CASING_TYPE, 1000);
        // With want empty just the code is compared; with records given, code is ignored and the
        // list must match in order and length.
        return want.empty() ? last.result == code : last.records == want;
      },
      vtest::deadline);
  if (!ok) {
    std::ostringstream got;
    got << "slot 5 gave " << last.result;
    for (const auto &rec : last.records) got << " " << rec;
    // Adds the last answer to the report without ending the test; the false returned lets the
    // caller's ASSERT_TRUE do that.
    ADD_FAILURE() << got.str();
  }
  return ok;
}

}  // namespace ktest
