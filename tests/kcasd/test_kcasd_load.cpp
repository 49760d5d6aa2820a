// SPDX-License-Identifier: MIT
// kcasd under a storm of switch changes, with hosts' threads polling the
// plugin meanwhile: the final state arrives, no reader sees a state that
// was never set, and the service's memory stays flat.
// VELK_KCASD_LOAD_CHANGES sets the number of changes (default 10000).
#include <gio/gio.h>
#include <linux/input.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract.h"
#include "kcasd_fixture.h"
#include "programs.h"

namespace ktest {
namespace {

constexpr char two_switches[] = R"([detector cover]
source=input
device-name=cover-switch
true-when=clear

[detector lid]
source=input
device-name=lid-switch
true-when=clear
)";

// The kcasd process's resident memory in KiB, from the bus's word on who owns casd.
long kcasd_rss_kib(GDBusConnection *bus) {
  g_autoptr(GVariant) pid = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", velk::contract::casd.bus_name),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!pid) return -1;
  guint32 p = 0;
  g_variant_get(pid, "(u)", &p);
  std::ifstream status("/proc/" + std::to_string(p) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

int changes_wanted() {
  const char *v = std::getenv("VELK_KCASD_LOAD_CHANGES");
  return v ? std::atoi(v) : 10000;
}

TEST_F(kcasd_test, ten_thousand_changes_with_eight_readers) {
  const int changes = changes_wanted();
  kfake::fake_input cover(at("dev/input/event0"), "cover-switch", "", SW_MACHINE_COVER, false);
  // Set all along: a reader that sees it otherwise saw a state never set.
  kfake::fake_input lid(at("dev/input/event1"), "lid-switch", "", SW_MACHINE_COVER, true);
  start(two_switches);
  ASSERT_TRUE(wait_values({r(1, "cover", false), r(2, "lid", true)}));
  cover.while_full([&] { host_.drain(); });

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto v = vtest::get_values(host_.api(), CASING_TYPE, 5000);
        ++reads;
        const bool ok = v.result == 2 && v.records.size() == 2 && v.records[0].index == 1 &&
                        v.records[0].name == "cover" && v.records[1] == r(2, "lid", true);
        if (!ok) {
          std::lock_guard lock(mu);
          std::string seen = "result " + std::to_string(v.result);
          for (const auto &rec : v.records) seen += " " + ::testing::PrintToString(rec);
          if (wrong.size() < 10) wrong.push_back(seen);
        }
      }
    });
  }
  long rss_early = -1;
  bool set = false;
  for (int i = 0; i < changes; ++i) {
    set = !set;
    ASSERT_TRUE(cover.set(set)) << "change " << i << " not taken";
    if (i == changes / 10) rss_early = kcasd_rss_kib(bus_.connection());
    if (i % 64 == 0) host_.drain();
  }
  // The last change must arrive: the plugin's state is the negation of casd's
  // "clear" boolean.
  EXPECT_TRUE(wait_values({r(1, "cover", set), r(2, "lid", true)}));
  stop = true;
  for (auto &t : readers) t.join();
  const long rss_late = kcasd_rss_kib(bus_.connection());
  std::lock_guard lock(mu);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_GT(reads.load(), 8);
  // Flat: what a service keeps per change would show as megabytes here.
  // Not under ASan, whose quarantine holds freed blocks by design (its leak
  // check at exit covers what a change would keep), nor under TSan, whose
  // allocator and shadow memory grow with new addresses (seen: 1028 KiB).
  ASSERT_GT(rss_early, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(rss_late - rss_early, 1024) << "RSS " << rss_early << " KiB -> " << rss_late << " KiB";
#endif
  std::printf("kcasd load: %d changes, %ld reads by 8 readers, RSS %ld KiB -> %ld KiB\n", changes,
              reads.load(), rss_early, rss_late);
}

}  // namespace
}  // namespace ktest
