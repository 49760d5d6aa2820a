// SPDX-License-Identifier: MIT
// The plugin boundary: what the built object exports, the table's slots and
// layout, the header as C sees it, and the slots that read no casing state.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <type_traits>

#include "header_c.h"
#include "plugin_test.h"

namespace vtest {
namespace {

using ::testing::UnorderedElementsAre;

// One line of nm's output, without its address and name.
struct dynamic_symbol {
  char type;       // nm's letter
  long long size;  // -1 when nm gives none
};

// The defined dynamic symbols of the object, as `nm -D --defined-only -S`
// lists them.
std::map<std::string, dynamic_symbol> defined_dynamic_symbols(const std::string &path,
                                                              std::string &error) {
  // g_spawn_sync takes a null-terminated list and returns only after nm has exited, so the pointer
  // borrowed from path stays valid throughout.
  const char *argv[] = {"nm", "-D", "--defined-only", "-S", path.c_str(), nullptr};
  g_autofree char *out = nullptr;
  g_autofree char *err = nullptr;
  gint status = 0;
  g_autoptr(GError) spawn_error = nullptr;
  std::map<std::string, dynamic_symbol> symbols;
  // Two ways to fail: nm cannot be run at all, or it runs and ends with a status other than 0.
  // Each sets spawn_error, which the message below reads, and the || skips the status check when
  // there was no run.
  if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, &err, &status, &spawn_error) ||
      !g_spawn_check_wait_status(status, &spawn_error)) {
    // err stays null when nm never ran, so its text is added only if there is some.
    error = std::string("nm: ") + spawn_error->message + (err ? std::string("\n") + err : "");
    return symbols;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // The last word is the name and the one before it the type letter, counted from the end
    // because the size may be missing. With a size there are four words (address, size, letter,
    // name), without it three.
    if (f.size() < 3 || f[f.size() - 2].size() != 1) continue;  // "file format" headers etc.
    // nm prints sizes in hexadecimal without a prefix, hence the base: "28" is 40 bytes.
    const long long size = f.size() >= 4 ? std::stoll(f[1], nullptr, 16) : -1;
    symbols[f.back()] = {f[f.size() - 2][0], size};
  }
  return symbols;
}

// Falls back to the path as given when it cannot be resolved. Both sides of a comparison go
// through here, so a symlink or a relative part does not make one file look like two.
std::string real_path(const char *path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

class boundary : public plugin_test {};

TEST_F(boundary, exports_only_the_table_and_the_two_locks) {
  std::string error;
  const auto symbols = defined_dynamic_symbols(host().path(), error);
  ASSERT_TRUE(error.empty()) << error;
  std::vector<std::string> names;
  for (const auto &[name, symbol] : symbols) names.push_back(name);
  // The match is exact in both directions: a missing symbol fails, and so does an extra one.
  EXPECT_THAT(names,
              UnorderedElementsAre("plugin_api", "g__proxy_casd_lock", "g__proxy_io2d_lock"));
  for (const auto &[name, symbol] : symbols) {
    // Data (initialised, read-only or zero), never code.
    EXPECT_NE(std::string("BDRGSbdrgs").find(symbol.type), std::string::npos)
        << name << " has nm type " << symbol.type << ", not a data symbol";
  }
  // Each lock a GMutex; the table's size is plugin_api_size's, independent of
  // this compiler.
  for (const char *lock : {"g__proxy_casd_lock", "g__proxy_io2d_lock"}) {
    // A missing lock has been reported by the name check already; at() would throw for it and hide
    // that report.
    if (symbols.count(lock)) {
      EXPECT_EQ(symbols.at(lock).size, static_cast<long long>(sizeof(GMutex))) << lock;
    }
  }
}

TEST_F(boundary, table_has_six_operations_of_the_plugin_and_a_null_slot_6) {
  const casing_plugin_api &table = api();
  EXPECT_EQ(table.reserved, nullptr);
  // The slots have different function types; as plain addresses they fit in one array and can be
  // handed to dladdr.
  const void *slots[] = {
      reinterpret_cast<const void *>(table.init),
      reinterpret_cast<const void *>(table.cleanup),
      reinterpret_cast<const void *>(table.get_supported_types),
      reinterpret_cast<const void *>(table.get_nr_of_items),
      reinterpret_cast<const void *>(table.noop),
      reinterpret_cast<const void *>(table.get_values),
  };
  const std::string plugin = real_path(host().path().c_str());
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    ASSERT_NE(slots[i], nullptr) << "slot " << i;
    Dl_info info{};
    // dladdr returns 0 for failure, unlike most C calls. info is filled only on success, so the
    // test must stop here before dli_fname is read.
    ASSERT_NE(dladdr(slots[i], &info), 0) << "slot " << i << " points at no loaded object";
    EXPECT_EQ(real_path(info.dli_fname), plugin) << "slot " << i << " is not the plugin's code";
  }
  // The table itself is the object's exported symbol.
  Dl_info info{};
  // dladdr names the nearest symbol at or below the address, so this shows that the table in use
  // is the exported one and not a copy elsewhere.
  ASSERT_NE(dladdr(&table, &info), 0);
  EXPECT_STREQ(info.dli_sname, "plugin_api");
}

TEST_F(boundary, header_reads_the_same_from_c) {
  header_c_view c{};
  // The C side fills in what it sees, and each figure is compared with what this C++ compiler
  // makes of the same header.
  header_c_describe(&c);
  EXPECT_EQ(c.value_size, sizeof(casing_value));
  EXPECT_EQ(c.value_align, alignof(casing_value));
  EXPECT_EQ(c.index_offset, offsetof(casing_value, index));
  EXPECT_EQ(c.name_offset, offsetof(casing_value, name));
  EXPECT_EQ(c.state_offset, offsetof(casing_value, state));
  EXPECT_EQ(c.api_size, sizeof(casing_plugin_api));
  // Seven pointers back to back, the reserved slot 6 included: with 8-byte pointers, slot 6 lies
  // at offset 48.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(c.slot_offset[i], i * sizeof(void (*)())) << "slot " << i;
  }
  // Written as numbers, not with the header's own names, so that changing a constant in the header
  // fails here.
  EXPECT_EQ(c.casing_type, 0x20u);
  EXPECT_EQ(c.types_not_ready, 0x80000000u);
  EXPECT_EQ(c.none, 0);
  EXPECT_EQ(c.no_data, -1);
  EXPECT_EQ(c.no_memory, -2);
  // These are checked when the test is compiled; a changed signature or field type stops the
  // build.
  static_assert(std::is_same_v<decltype(casing_value::index), int32_t>);
  static_assert(std::is_same_v<decltype(casing_value::name), char *>);
  static_assert(std::is_same_v<decltype(casing_value::state), bool>);
  static_assert(std::is_same_v<casing_init_fn, int (*)()>);
  static_assert(std::is_same_v<casing_cleanup_fn, void (*)()>);
  static_assert(std::is_same_v<casing_get_supported_types_fn, uint32_t (*)(int)>);
  static_assert(std::is_same_v<casing_get_nr_of_items_fn, int (*)(uint32_t, int)>);
  static_assert(std::is_same_v<casing_noop_fn, int (*)()>);
  static_assert(std::is_same_v<casing_get_values_fn, int (*)(uint32_t, casing_value **, int)>);
}

TEST_F(boundary, init_returns_zero_with_no_service_on_the_bus) {
  // Slot 0 returns before it is known whether the names have owners, so the two lines are waited
  // for. The macro is needed because a fatal failure inside a helper ends only that helper.
  EXPECT_EQ(host().init(), 0);
  ASSERT_NO_FATAL_FAILURE(wait_for_line(no_name_line(velk::contract::casd.bus_name)));
  ASSERT_NO_FATAL_FAILURE(wait_for_line(no_name_line(velk::contract::io2d.bus_name)));
}

TEST_F(boundary, noop_returns_zero_in_every_state) {
  sim().set_detectors({{"lid", true}});
  sim().casd_appear();
  EXPECT_EQ(api().noop(), 0) << "loaded, not started";
  EXPECT_EQ(header_c_call_noop(&api()), 0) << "called from C";
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(api().noop(), 0) << "started, casd present";
  host().cleanup();
  EXPECT_EQ(api().noop(), 0) << "stopped";
  EXPECT_THAT(captured_log(), ::testing::IsEmpty());
}

TEST_F(boundary, readers_before_init_find_no_service) {
  // Both services are up and have items to report, so the answers below can only come from the
  // plugin not being started.
  sim().set_detectors({{"lid", true}, {"door", false}});
  sim().set_ports({casing_port("casing0", false)});
  sim().casd_appear();
  sim().io2d_appear();
  EXPECT_EQ(api().get_supported_types(answered_timeout_ms), TYPES_NOT_READY);
  EXPECT_EQ(api().get_nr_of_items(CASING_TYPE, answered_timeout_ms), CASING_NO_DATA);
  const values_result values = get_values();
  EXPECT_EQ(values.result, CASING_NO_DATA);
  // A read without data leaves the caller's pointer as it was.
  EXPECT_TRUE(values.out_untouched);
  const sim::call_counts calls = sim().counts();
  // No call went out, so these are not the answers of calls that failed.
  EXPECT_EQ(calls.get_detector_states, 0u);
  EXPECT_EQ(calls.get_port_props, 0u);
  EXPECT_THAT(captured_log(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vtest
