// SPDX-License-Identifier: MIT
// kcasd's figures, not a test (nothing here is asserted; ctest does not run
// it): how long a switch change takes to reach the plugin's next read, and
// how often an idle kcasd with an event source wakes up.
//   build/default/tests/kcasd/test_kcasd --gtest_also_run_disabled_tests
//     --gtest_filter='*figures*'
#include <glib.h>
#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contract.h"
#include "kcasd_fixture.h"

namespace ktest {
namespace {

using clock_type = std::chrono::steady_clock;

// Context switches of every thread of the process that owns casd's name.
long switches_of_casd(GDBusConnection *bus) {
  g_autoptr(GVariant) pid = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", velk::contract::casd.bus_name),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!pid) return -1;
  guint32 p = 0;
  g_variant_get(pid, "(u)", &p);
  long n = 0;
  for (const auto &t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task")) {
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        n += std::atol(line.c_str() + line.find(':') + 1);
  }
  return n;
}

TEST_F(kcasd_test, DISABLED_figures_latency_and_idle_wakeups) {
  kfake::fake_input dev(at("dev/input/event0"), "gpio-keys", "", SW_MACHINE_COVER, false);
  start("[detector cover]\nsource=input\ndevice-name=gpio-keys\ntrue-when=clear\n");
  ASSERT_TRUE(wait_values({r(1, "cover", false)}));

  std::vector<double> ms;
  bool set = false;
  for (int i = 0; i < 200; ++i) {
    set = !set;
    const auto t0 = clock_type::now();
    ASSERT_TRUE(dev.set(set));
    for (;;) {
      const auto v = vtest::get_values(host_.api(), CASING_TYPE, 1000);
      if (v.result == 1 && v.records[0].state == set) break;
      host_.drain();
    }
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("change -> plugin's read: median %.3f ms, 99th %.3f ms, max %.3f ms (%zu changes)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());

  const long before = switches_of_casd(bus_.connection());
  constexpr int seconds = 10;
  g_usleep(seconds * G_USEC_PER_SEC);
  const long after = switches_of_casd(bus_.connection());
  std::printf("idle with an input source: %ld context switches in %d s (all threads)\n",
              after - before, seconds);
}

}  // namespace
}  // namespace ktest
