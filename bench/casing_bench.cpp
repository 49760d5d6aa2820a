// The plugin's reading slots against their floor: the same read done with
// bare GIO, in the same run, on the same bus, against the same simulated
// services. bench/report.py turns the results into docs/benchmarks.md.
//
//   count/...       slots 3 and 2 while casd has detectors; count/floor is a
//                   bare cached-property read on an equivalent proxy
//   detectors/N     slot 5 on the detector path and, call by call beside it,
//                   a bare GetDetectorStates call (reply unref'd, not read)
//   ports/N         slot 5 with casd at NumDetectors 0 and a bare
//                   GetPortProps call; half of the N ports are casing ports
//   contention/...  slot 3 and slot 5 and their floors from 1 to 8 threads
//
// Slot 5's records are freed inside the timed loop, as a host must free them.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_env.h"

namespace {

using bench::config;
using bench::the_env;

// Generous: a call that times out is a failed benchmark, not a figure.
constexpr int timeout_ms = 10000;
constexpr int contention_items = 16;
constexpr int cached_items = 16;

void on_detectors(const benchmark::State &state) {
  the_env().apply({config::path::detectors, static_cast<int>(state.range(0))});
}
void on_ports(const benchmark::State &state) {
  the_env().apply({config::path::ports, static_cast<int>(state.range(0))});
}
void on_cached(const benchmark::State &) {
  the_env().apply({config::path::detectors, cached_items});
}
void on_contention(const benchmark::State &) {
  the_env().apply({config::path::detectors, contention_items});
}

// "plugin" for the first build, "plugin2", "plugin3"... for the others.
std::string build_name(std::size_t build) {
  return build == 0 ? "plugin" : "plugin" + std::to_string(build + 1);
}

// items: detectors, or ports (casing or not), in the reply.
void finish(benchmark::State &state, int items) {
  state.SetItemsProcessed(state.iterations());
  state.counters["items"] = benchmark::Counter(items, benchmark::Counter::kAvgThreads);
}

// ------------------------------------------------------------- cached count

void count_slot3(benchmark::State &state, std::size_t build) {
  const auto get_nr_of_items = the_env().api(build).get_nr_of_items;
  const int want = the_env().expected_records();
  for (auto _ : state) {
    const int n = get_nr_of_items(CASING_TYPE, timeout_ms);
    if (G_UNLIKELY(n != want)) {
      state.SkipWithError("slot 3 gave another count");
      break;
    }
  }
  finish(state, 1);
}

void count_slot2(benchmark::State &state, std::size_t build) {
  const auto get_supported_types = the_env().api(build).get_supported_types;
  for (auto _ : state) {
    const uint32_t types = get_supported_types(timeout_ms);
    if (G_UNLIKELY(types != CASING_TYPE)) {
      state.SkipWithError("slot 2 gave another mask");
      break;
    }
  }
  finish(state, 1);
}

void count_floor(benchmark::State &state) {
  GDBusProxy *proxy = the_env().floor_proxy();
  const int want = the_env().expected_records();
  for (auto _ : state) {
    GVariant *value = g_dbus_proxy_get_cached_property(proxy, "NumDetectors");
    if (G_UNLIKELY(value == nullptr)) {
      state.SkipWithError("no cached NumDetectors");
      break;
    }
    const gint32 n = g_variant_get_int32(value);
    g_variant_unref(value);
    if (G_UNLIKELY(n != want)) {
      state.SkipWithError("another cached count");
      break;
    }
  }
  finish(state, 1);
}

// ------------------------------------------------------------------ slot 5

// One slot-5 call with the host's part of it: freeing every name, then the
// block. False when the result is not the expected one.
bool plugin_values_once(casing_get_values_fn get_values, int want) {
  casing_value *values = nullptr;
  const int n = get_values(CASING_TYPE, &values, timeout_ms);
  if (G_UNLIKELY(n != want)) return false;
  for (int i = 0; i < n; ++i) free(values[i].name);
  free(values);
  return true;
}

// The floor of one slot-5 call: the bare call, its reply unref'd.
bool floor_values_once(GDBusConnection *connection, bool detectors) {
  GVariant *reply = detectors
                        ? bench::floor_call(connection, sim::casd_bus_name, sim::casd_object_path,
                                            sim::casd_interface, "GetDetectorStates", timeout_ms)
                        : bench::floor_call(connection, sim::io2d_bus_name, sim::io2d_object_path,
                                            sim::io2d_interface, "GetPortProps", timeout_ms);
  if (G_UNLIKELY(reply == nullptr)) return false;
  g_variant_unref(reply);
  return true;
}

// The calling thread's CPU time: the plugin's own work (building the call,
// reading the reply, the records) is all done in it, while the waiting for
// the bus, which is where the noise is, is not counted.
std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Every iteration calls each contender once (the floor and every build) in
// a fresh random order, and times each call on its own: a slow spell of the
// machine or the bus then falls on all of them alike, and no contender
// always follows the same one. Counters, per call: floor_us, plugin_us,
// plugin2_us... (wall time) and floor_cpu_us, plugin_cpu_us... (CPU time of
// the calling thread).
void values_side_by_side(benchmark::State &state, bool detectors) {
  using clock = std::chrono::steady_clock;
  const bench::env &e = the_env();
  const std::size_t contenders = e.plugin_count() + 1;  // 0: the floor
  const int want = e.expected_records();
  GDBusConnection *connection = e.connection();
  std::vector<casing_get_values_fn> get_values;
  for (std::size_t b = 0; b < e.plugin_count(); ++b) get_values.push_back(e.api(b).get_values);

  std::vector<std::size_t> order(contenders);
  std::iota(order.begin(), order.end(), 0);
  std::minstd_rand shuffler(static_cast<unsigned>(state.range(0)));
  std::vector<clock::duration> wall(contenders, clock::duration::zero());
  std::vector<std::chrono::nanoseconds> cpu(contenders, std::chrono::nanoseconds::zero());
  bool failed = false;
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t c : order) {
      const auto cpu_start = thread_cpu_now();
      const auto start = clock::now();
      const bool ok = c == 0 ? floor_values_once(connection, detectors)
                             : plugin_values_once(get_values[c - 1], want);
      wall[c] += clock::now() - start;
      cpu[c] += thread_cpu_now() - cpu_start;
      if (G_UNLIKELY(!ok)) {
        state.SkipWithError(c == 0 ? "the bare call failed" : "slot 5 gave another result");
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  using micro = std::chrono::duration<double, std::micro>;
  for (std::size_t c = 0; c < contenders; ++c) {
    const std::string name = c == 0 ? "floor" : build_name(c - 1);
    state.counters[name + "_us"] =
        benchmark::Counter(micro(wall[c]).count(), benchmark::Counter::kAvgIterations);
    state.counters[name + "_cpu_us"] =
        benchmark::Counter(micro(cpu[c]).count(), benchmark::Counter::kAvgIterations);
  }
  finish(state, e.current().items);
}

// Slot 5 alone, for the threaded runs.
void values_plugin(benchmark::State &state, std::size_t build) {
  const auto get_values = the_env().api(build).get_values;
  const int want = the_env().expected_records();
  for (auto _ : state) {
    if (G_UNLIKELY(!plugin_values_once(get_values, want))) {
      state.SkipWithError("slot 5 gave another result");
      break;
    }
  }
  finish(state, the_env().current().items);
}

void values_floor(benchmark::State &state) {
  GDBusConnection *connection = the_env().connection();
  for (auto _ : state) {
    if (G_UNLIKELY(!floor_values_once(connection, true))) {
      state.SkipWithError("the bare call failed");
      break;
    }
  }
  finish(state, the_env().current().items);
}

// -------------------------------------------------------------- registration

constexpr int sizes[] = {1, 4, 16, 64, 256, 1024, 4096};
constexpr int thread_counts[] = {1, 2, 4, 8};

void register_all() {
  using benchmark::kMicrosecond;
  using benchmark::kNanosecond;
  using benchmark::RegisterBenchmark;
  const std::size_t builds = the_env().plugin_count();

  for (std::size_t b = 0; b < builds; ++b) {
    const std::string p = build_name(b);
    RegisterBenchmark(("count/" + p + "_slot3").c_str(), count_slot3, b)
        ->Setup(on_cached)
        ->Unit(kNanosecond);
    RegisterBenchmark(("count/" + p + "_slot2").c_str(), count_slot2, b)
        ->Setup(on_cached)
        ->Unit(kNanosecond);
  }
  RegisterBenchmark("count/floor", count_floor)->Setup(on_cached)->Unit(kNanosecond);

  for (const bool detectors : {true, false}) {
    auto *bm = RegisterBenchmark(detectors ? "detectors" : "ports", values_side_by_side, detectors);
    bm->Setup(detectors ? on_detectors : on_ports)->Unit(kMicrosecond)->UseRealTime();
    for (int n : sizes) bm->Arg(n);
  }

  // Aggregate calls per second across the threads: items_per_second.
  auto threaded = [](benchmark::internal::Benchmark *bm, void (*setup)(const benchmark::State &),
                     benchmark::TimeUnit unit) {
    bm->Setup(setup)->Unit(unit)->UseRealTime();
    for (int t : thread_counts) bm->Threads(t);
  };
  for (std::size_t b = 0; b < builds; ++b) {
    const std::string p = build_name(b);
    threaded(RegisterBenchmark(("contention/count_" + p + "_slot3").c_str(), count_slot3, b),
             on_cached, kNanosecond);
  }
  threaded(RegisterBenchmark("contention/count_floor", count_floor), on_cached, kNanosecond);
  for (std::size_t b = 0; b < builds; ++b) {
    threaded(RegisterBenchmark(("contention/detectors_" + build_name(b)).c_str(), values_plugin, b),
             on_contention, kMicrosecond);
  }
  threaded(RegisterBenchmark("contention/detectors_floor", values_floor), on_contention,
           kMicrosecond);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);

  g_auto(GStrv) plugins = nullptr;
  GOptionEntry entries[] = {
      {"plugin", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &plugins,
       "A build of the plugin to measure (default: the one built beside this program); "
       "repeat it to measure builds side by side in one run",
       "PATH"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) options = g_option_context_new(
      "- libvelk-casing against the bare bus (see --help for the "
      "benchmark library's own --benchmark_* options)");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    g_printerr("%s\n", error->message);
    return 2;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::vector<std::string> paths;
  for (char **p = plugins; p != nullptr && *p != nullptr; ++p) paths.emplace_back(*p);
  if (paths.empty()) paths.emplace_back(VELK_CASING_PLUGIN);
  bench::make_env(paths);
  for (std::size_t b = 0; b < paths.size(); ++b) {
    benchmark::AddCustomContext(build_name(b), paths[b]);
  }
  g_autofree char *glib =
      g_strdup_printf("%u.%u.%u", glib_major_version, glib_minor_version, glib_micro_version);
  benchmark::AddCustomContext("glib", glib);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  bench::destroy_env();
  benchmark::Shutdown();
  return 0;
}
