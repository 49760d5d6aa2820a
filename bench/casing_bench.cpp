// SPDX-License-Identifier: MIT
// The plugin's reading slots against their floors, in one run, on one bus,
// against the same simulated services. Two floors for each read:
//
//   the bare bus   the same call or cached read with bare GIO, its result
//                  thrown away: what the bus and GLib cost;
//   the contract   the least a reader that keeps the host's contract can do:
//                  slot 5's records built from the reply child by child into
//                  a malloc'd array with strdup'd names, freed as the host
//                  frees them (the "ideal reader"); slot 3's cached value
//                  read inside one GMutex.
//
//   count/rounds         slots 3 and 2, the bare cached read and the locked read
//   detectors/N          slot 5, the ideal reader and the bare GetDetectorStates
//   ports/N              the same on the port path (casd at NumDetectors 0)
//   contention/count/T   T threads on slot 3, on bare reads, and on the locked
//                        read with one GMutex shared by all T
//   contention/values/T  T threads on slot 5 (16 detectors) and on the bare call
//
// count/ and contention/ run as rounds: one repetition is one round, in which
// every compared block runs for --block-ms, in an order rotated by one from
// round to round (a block that always comes first, after other work, reads
// slow). Slot-5 rows call their contenders one by one in a fresh random order
// every iteration. bench/report.py takes medians and spreads over the
// repetitions.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "contract.h"

namespace {

namespace contract = velk::contract;
using bench::config;
using bench::the_env;
using clock_type = std::chrono::steady_clock;

// Generous: a call that times out is a failed benchmark, not a figure.
constexpr int timeout_ms = 10000;
constexpr int contention_items = 16;
constexpr int cached_items = 16;

// How long each block of a round runs (--block-ms); the smoke run sets 1.
int block_ms = 100;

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

// ------------------------------------------------------------- cached count

// The bare cached read: what GDBusProxy and GVariant cost.
bool bare_count_once(GDBusProxy *proxy, gint32 want) {
  GVariant *value = g_dbus_proxy_get_cached_property(proxy, contract::num_detectors_property);
  if (G_UNLIKELY(value == nullptr)) return false;
  const gint32 n = g_variant_get_int32(value);
  g_variant_unref(value);
  return n == want;
}

// The contract's floor of slot 3: the cached read of the value inside one
// lock, as a reader that shares the proxy with a vanish must take one. The
// value is read under the lock: g_variant_get_int32 takes the GVariant's own
// bit lock, which every thread reading the shared value meets too.
GMutex shared_lock;

bool locked_count_once(GDBusProxy *proxy, gint32 want) {
  g_mutex_lock(&shared_lock);
  GVariant *value = g_dbus_proxy_get_cached_property(proxy, contract::num_detectors_property);
  const gint32 n = value != nullptr ? g_variant_get_int32(value) : G_MININT32;
  g_mutex_unlock(&shared_lock);
  if (G_UNLIKELY(value == nullptr)) return false;
  g_variant_unref(value);
  return n == want;
}

// ------------------------------------------------------------------ slot 5

void host_free(casing_value *values, int n) {
  for (int i = 0; i < n; ++i) free(values[i].name);
  free(values);
}

// One slot-5 call with the host's part of it: freeing every name, then the
// block. False when the result is not the expected one.
bool plugin_values_once(casing_get_values_fn get_values, int want) {
  casing_value *values = nullptr;
  const int n = get_values(CASING_TYPE, &values, timeout_ms);
  if (G_UNLIKELY(n != want)) return false;
  host_free(values, n);
  return true;
}

GVariant *bare_call(GDBusConnection *connection, bool detectors) {
  return detectors ? bench::floor_call(connection, contract::casd.bus_name,
                                       contract::casd.object_path, contract::casd.interface_name,
                                       contract::get_detector_states_method, timeout_ms)
                   : bench::floor_call(connection, contract::io2d.bus_name,
                                       contract::io2d.object_path, contract::io2d.interface_name,
                                       contract::get_port_props_method, timeout_ms);
}

// The bare bus's floor of one slot-5 call: the call, its reply unref'd.
bool bare_values_once(GDBusConnection *connection, bool detectors) {
  GVariant *reply = bare_call(connection, detectors);
  if (G_UNLIKELY(reply == nullptr)) return false;
  g_variant_unref(reply);
  return true;
}

// The string of child k of a tuple, borrowed: valid while the tuple lives.
const char *child_string(GVariant *tuple, gsize k) {
  GVariant *child = g_variant_get_child_value(tuple, k);
  const char *s = g_variant_get_string(child, nullptr);
  g_variant_unref(child);  // the tuple keeps its children
  return s;
}

bool child_boolean(GVariant *tuple, gsize k) {
  GVariant *child = g_variant_get_child_value(tuple, k);
  const bool b = g_variant_get_boolean(child);
  g_variant_unref(child);
  return b;
}

// The ideal reader's records of a GetDetectorStates reply: one per pair.
int ideal_detectors(GVariant *reply, casing_value **values) {
  GVariant *pairs = g_variant_get_child_value(reply, 0);
  const gsize n = g_variant_n_children(pairs);
  auto *records = static_cast<casing_value *>(malloc(n * sizeof(casing_value)));
  if (records == nullptr) g_error("casing_bench: out of memory");
  for (gsize i = 0; i < n; ++i) {
    GVariant *pair = g_variant_get_child_value(pairs, i);
    records[i].index = static_cast<int32_t>(i + 1);
    records[i].state = !child_boolean(pair, 1);
    records[i].name = strdup(child_string(pair, 0));
    g_variant_unref(pair);
  }
  g_variant_unref(pairs);
  *values = records;
  return static_cast<int>(n);
}

// The same for GetPortProps: the ports with a true label that begins with
// the casing prefix, in an array sized by every port (one pass).
int ideal_ports(GVariant *reply, casing_value **values) {
  GVariant *ports = g_variant_get_child_value(reply, 1);
  const gsize n = g_variant_n_children(ports);
  auto *records = static_cast<casing_value *>(malloc(std::max<gsize>(n, 1) * sizeof(casing_value)));
  if (records == nullptr) g_error("casing_bench: out of memory");
  int found = 0;
  for (gsize i = 0; i < n; ++i) {
    GVariant *port = g_variant_get_child_value(ports, i);
    GVariant *labels = g_variant_get_child_value(port, 6);
    bool casing = false;
    for (gsize k = 0, m = g_variant_n_children(labels); k < m && !casing; ++k) {
      GVariant *label = g_variant_get_child_value(labels, k);
      casing = child_boolean(label, 1) &&
               g_str_has_prefix(child_string(label, 0), contract::casing_label_prefix);
      g_variant_unref(label);
    }
    g_variant_unref(labels);
    if (casing) {
      records[found].index = found + 1;
      records[found].state = !child_boolean(port, 2);
      records[found].name = strdup(child_string(port, 0));
      ++found;
    }
    g_variant_unref(port);
  }
  g_variant_unref(ports);
  *values = records;
  return found;
}

// The contract's floor of one slot-5 call: the bare call, a check of the
// reply's type (a reader that skips it cannot walk a hostile reply), the
// records, and the host freeing them.
bool ideal_values_once(GDBusConnection *connection, bool detectors, int want) {
  GVariant *reply = bare_call(connection, detectors);
  if (G_UNLIKELY(reply == nullptr)) return false;
  const char *type =
      detectors ? contract::get_detector_states_reply_type : contract::get_port_props_reply_type;
  if (G_UNLIKELY(!g_variant_is_of_type(reply, G_VARIANT_TYPE(type)))) {
    g_variant_unref(reply);
    return false;
  }
  casing_value *values = nullptr;
  const int n = detectors ? ideal_detectors(reply, &values) : ideal_ports(reply, &values);
  g_variant_unref(reply);
  host_free(values, n);
  return n == want;
}

// The calling thread's CPU time: the plugin's own work (building the call,
// reading the reply, the records) is all done in it, while the waiting for
// the bus, which is where the noise is, is not counted.
std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Every iteration calls each contender once (the bare call, the ideal
// reader, every build) in a fresh random order, and times each call on its
// own: a slow spell of the machine or the bus then falls on all of them
// alike, and no contender always follows the same one. Counters, per call:
// floor_us, ideal_us, plugin_us, plugin2_us... (wall time) and floor_cpu_us,
// ideal_cpu_us, plugin_cpu_us... (CPU time of the calling thread).
void values_side_by_side(benchmark::State &state, bool detectors) {
  const bench::env &e = the_env();
  constexpr std::size_t floors = 2;  // 0: the bare call, 1: the ideal reader
  const std::size_t contenders = e.plugin_count() + floors;
  const int want = e.expected_records();
  GDBusConnection *connection = e.connection();
  std::vector<casing_get_values_fn> get_values;
  for (std::size_t b = 0; b < e.plugin_count(); ++b) get_values.push_back(e.api(b).get_values);

  std::vector<std::size_t> order(contenders);
  std::iota(order.begin(), order.end(), 0);
  std::minstd_rand shuffler(static_cast<unsigned>(state.range(0)));
  std::vector<clock_type::duration> wall(contenders, clock_type::duration::zero());
  std::vector<std::chrono::nanoseconds> cpu(contenders, std::chrono::nanoseconds::zero());
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t c : order) {
      const auto cpu_start = thread_cpu_now();
      const auto start = clock_type::now();
      const bool ok = c == 0   ? bare_values_once(connection, detectors)
                      : c == 1 ? ideal_values_once(connection, detectors, want)
                               : plugin_values_once(get_values[c - floors], want);
      wall[c] += clock_type::now() - start;
      cpu[c] += thread_cpu_now() - cpu_start;
      if (G_UNLIKELY(!ok)) {
        state.SkipWithError(c == 0   ? "the bare call failed"
                            : c == 1 ? "the ideal reader read another result"
                                     : "slot 5 gave another result");
        return;
      }
    }
  }
  using micro = std::chrono::duration<double, std::micro>;
  for (std::size_t c = 0; c < contenders; ++c) {
    const std::string name = c == 0 ? "floor" : c == 1 ? "ideal" : build_name(c - floors);
    state.counters[name + "_us"] =
        benchmark::Counter(micro(wall[c]).count(), benchmark::Counter::kAvgIterations);
    state.counters[name + "_cpu_us"] =
        benchmark::Counter(micro(cpu[c]).count(), benchmark::Counter::kAvgIterations);
  }
  state.counters["items"] = e.current().items;
}

// ------------------------------------------------------------------- rounds

// One compared block: makes n calls, false when one gave a wrong answer.
// Thread-safe wherever it is run on several threads.
struct block {
  std::string name;
  std::function<bool(int n)> calls;
  int batch;  // calls between two looks at the clock
};

// Runs b on `threads` threads at once for the block length, after a warm-up
// of a quarter of it on the same threads. Calls per second over all threads,
// or a negative value when a call failed.
double run_block(const block &b, int threads) {
  const auto length = std::chrono::milliseconds(block_ms);
  clock_type::time_point warm_end;
  clock_type::time_point deadline;
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<clock_type::time_point> finished(static_cast<std::size_t>(threads));
  // The clock starts once every thread is there, not while they are made.
  std::barrier start(threads, [&]() noexcept {
    warm_end = clock_type::now() + length / 4;
    deadline = warm_end + length;
  });
  auto work = [&](std::size_t t) {
    start.arrive_and_wait();
    while (clock_type::now() < warm_end) {
      if (!b.calls(b.batch)) failed = true;
    }
    long n = 0;
    do {
      if (!b.calls(b.batch)) failed = true;
      n += b.batch;
    } while (!failed && clock_type::now() < deadline);
    finished[t] = clock_type::now();
    total += n;
  };
  // The calling thread is thread 0, as it is for a host's single reader.
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(work, static_cast<std::size_t>(t));
  work(0);
  for (std::thread &t : others) t.join();
  if (failed) return -1;
  const auto last = *std::max_element(finished.begin(), finished.end());
  return static_cast<double>(total) / std::chrono::duration<double>(last - warm_end).count();
}

// One round: every block once, the order rotated by the round's number.
// Counters: NAME_ns (time per call, on one thread) or NAME_per_s (calls per
// second over all threads).
void run_round(benchmark::State &state, const std::vector<block> &blocks, int threads, int &round) {
  for (auto _ : state) {
    const std::size_t first = static_cast<std::size_t>(round++) % blocks.size();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const block &b = blocks[(first + k) % blocks.size()];
      const double per_s = run_block(b, threads);
      if (per_s < 0) {
        state.SkipWithError((b.name + " gave a wrong answer").c_str());
        return;
      }
      if (threads == 1) {
        state.counters[b.name + "_ns"] = 1e9 / per_s;
      } else {
        state.counters[b.name + "_per_s"] = per_s;
      }
    }
    state.counters["first"] = static_cast<double>(first);
  }
}

std::vector<block> count_blocks(bool with_slot2) {
  const bench::env &e = the_env();
  GDBusProxy *proxy = e.floor_proxy();
  const gint32 want = e.expected_records();
  std::vector<block> blocks;
  for (std::size_t b = 0; b < e.plugin_count(); ++b) {
    const auto get_nr_of_items = e.api(b).get_nr_of_items;
    blocks.push_back({build_name(b) + "_slot3",
                      [=](int n) {
                        bool ok = true;
                        for (int i = 0; i < n; ++i) {
                          ok &= get_nr_of_items(CASING_TYPE, timeout_ms) == want;
                        }
                        return ok;
                      },
                      64});
    if (!with_slot2) continue;
    const auto get_supported_types = e.api(b).get_supported_types;
    blocks.push_back({build_name(b) + "_slot2",
                      [=](int n) {
                        bool ok = true;
                        for (int i = 0; i < n; ++i) {
                          ok &= get_supported_types(timeout_ms) == CASING_TYPE;
                        }
                        return ok;
                      },
                      64});
  }
  blocks.push_back({"bare",
                    [=](int n) {
                      bool ok = true;
                      for (int i = 0; i < n; ++i) ok &= bare_count_once(proxy, want);
                      return ok;
                    },
                    64});
  blocks.push_back({"locked",
                    [=](int n) {
                      bool ok = true;
                      for (int i = 0; i < n; ++i) ok &= locked_count_once(proxy, want);
                      return ok;
                    },
                    64});
  return blocks;
}

std::vector<block> values_blocks() {
  const bench::env &e = the_env();
  GDBusConnection *connection = e.connection();
  const int want = e.expected_records();
  std::vector<block> blocks;
  for (std::size_t b = 0; b < e.plugin_count(); ++b) {
    const auto get_values = e.api(b).get_values;
    blocks.push_back({build_name(b) + "_slot5",
                      [=](int n) {
                        bool ok = true;
                        for (int i = 0; i < n; ++i) ok &= plugin_values_once(get_values, want);
                        return ok;
                      },
                      1});
  }
  blocks.push_back({"bare",
                    [=](int n) {
                      bool ok = true;
                      for (int i = 0; i < n; ++i) ok &= bare_values_once(connection, true);
                      return ok;
                    },
                    1});
  return blocks;
}

// -------------------------------------------------------------- registration

constexpr int sizes[] = {1, 4, 16, 64, 256, 1024, 4096};
constexpr int thread_counts[] = {1, 2, 4, 8};

void register_all() {
  using benchmark::kMicrosecond;
  using benchmark::RegisterBenchmark;

  // Each benchmark of rounds keeps a round number per thread count, across
  // its repetitions (which run interleaved with the others').
  auto rounds = [](const char *name, std::function<std::vector<block>()> blocks_of,
                   void (*setup)(const benchmark::State &)) {
    auto round = std::make_shared<std::map<std::int64_t, int>>();
    return RegisterBenchmark(name,
                             [=](benchmark::State &state) {
                               run_round(state, blocks_of(), static_cast<int>(state.range(0)),
                                         (*round)[state.range(0)]);
                             })
        ->Setup(setup)
        ->Iterations(1)
        ->UseRealTime();
  };
  rounds(
      "count/rounds", [] { return count_blocks(true); }, on_cached)
      ->Arg(1);

  for (const bool detectors : {true, false}) {
    auto *bm = RegisterBenchmark(detectors ? "detectors" : "ports", values_side_by_side, detectors);
    bm->Setup(detectors ? on_detectors : on_ports)->Unit(kMicrosecond)->UseRealTime();
    for (int n : sizes) bm->Arg(n);
  }

  auto *count = rounds(
      "contention/count", [] { return count_blocks(false); }, on_cached);
  auto *values = rounds("contention/values", values_blocks, on_contention);
  for (int t : thread_counts) {
    count->Arg(t);
    values->Arg(t);
  }
}

}  // namespace

// A command line it cannot take, as GLib's and the benchmark library's
// option parsers answer.
constexpr int exit_usage = 2;

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);

  g_auto(GStrv) plugins = nullptr;
  GOptionEntry entries[] = {
      {"plugin", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &plugins,
       "A build of the plugin to measure (default: the one built beside this program); "
       "repeat it to measure builds side by side in one run",
       "PATH"},
      {"block-ms", 0, 0, G_OPTION_ARG_INT, &block_ms,
       "How long each compared block of a round runs (default 100)", "MS"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) options = g_option_context_new(
      "- libvelk-casing against the bare bus and the contract's floor (see --help for the "
      "benchmark library's own --benchmark_* options)");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    g_printerr("casing_bench: %s\n", error->message);
    return exit_usage;
  }
  if (block_ms < 1) {
    g_printerr("casing_bench: --block-ms must be at least 1\n");
    return exit_usage;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return exit_usage;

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
  g_autofree char *block = g_strdup_printf("%d", block_ms);
  benchmark::AddCustomContext("block_ms", block);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  bench::destroy_env();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
