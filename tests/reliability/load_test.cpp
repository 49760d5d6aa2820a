// SPDX-License-Identifier: MIT
// The plugin under load with faults: 8 reader threads call slots 2, 3 and 5
// while a seeded controller makes both services appear and vanish at random
// moments, changes their data and NumDetectors, and makes replies slow past
// the readers' timeout, fail, hang or come of another type. The host's main
// thread iterates the plugin's context throughout.
//
// Checked: every call returns (a watchdog turns a deadlock into a failure
// with all stacks), every positive result has indices 1..n in order and is
// exactly the detector or casing-port list of one scenario that was in force
// during the call, other results are codes the scenarios allow, and the
// plugin follows every presence change. Measured and printed, not asserted:
// the delay from the simulator's confirmed name change to the plugin's
// presence line and to the end of its handler, with readers that pause
// briefly between calls and with readers that never pause.
//
// VELK_STRESS_SECONDS sets the run time of each test (default 3),
// VELK_STRESS_SEED the seed (default: from the clock, printed).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test.h"
#include "presence_clock.h"
#include "random_values.h"
#include "watchdog.h"

namespace reliability {
namespace {

constexpr int readers = 8;
constexpr int reader_timeout_ms = 50;
constexpr std::size_t max_reported_faults = 20;

using vtest::record;
namespace contract = velk::contract;

const char *service(bool casd) {
  return (casd ? contract::casd : contract::io2d).short_name;
}
// The plugin's presence lines for a service.
std::string appeared_text(bool casd) {
  return vtest::appeared_line((casd ? contract::casd : contract::io2d).bus_name).text;
}
std::string lost_text(bool casd) {
  return vtest::lost_line((casd ? contract::casd : contract::io2d).bus_name).text;
}

// One state of the services' data. Immutable once published; names carry
// the scenario's number so that a result tells where it came from.
struct scenario {
  uint64_t gen = 0;
  std::vector<sim::detector> detectors;
  sim::num_detectors nd;
  int cached_nd = -1;  // what the plugin reads from the cache under this scenario
  std::vector<sim::port> ports;
  std::vector<record> detector_records;  // slot 5 by the detector path
  std::vector<record> port_records;      // slot 5 by the port path
};

std::shared_ptr<const scenario> make_scenario(rng &r, uint64_t gen) {
  auto s = std::make_shared<scenario>();
  s->gen = gen;
  const std::string g = "g" + std::to_string(gen);
  for (uint64_t i = 0, n = r.below(7); i < n; ++i) {
    s->detectors.push_back({g + ".d" + std::to_string(i), r.chance(0.5)});
    s->detector_records.push_back(
        {static_cast<int32_t>(i + 1), s->detectors.back().name, !s->detectors.back().value});
  }
  const auto count = static_cast<int32_t>(s->detectors.size());
  const uint64_t p = r.below(100);
  using kind = sim::num_detectors::kind;
  if (p < 50) {
    s->nd.what = kind::follow_detectors;
    s->cached_nd = count;
  } else if (p < 65) {
    s->nd = vtest::num_detectors_value(0);
    s->cached_nd = 0;
  } else if (p < 75) {
    s->nd.what = kind::absent;
  } else if (p < 85) {
    s->nd = vtest::num_detectors_value(r.chance(0.5) ? -3 : -7);
    s->cached_nd = s->nd.value;
  } else if (p < 95) {
    s->nd = vtest::num_detectors_value(count + 1);  // more than GetDetectorStates gives
    s->cached_nd = count + 1;
  } else {
    s->nd.what = kind::other_type;  // the simulator's default: a string
  }
  for (uint64_t i = 0, n = r.below(7); i < n; ++i) {
    sim::port port;
    port.name = g + ".p" + std::to_string(i);
    port.flag = r.chance(0.5);
    bool casing = false;
    for (uint64_t l = r.below(3); l > 0; --l) {
      static const std::vector<std::string> texts = {"casing", "casing-lid", "Casing", "relay"};
      port.labels.push_back({r.pick(texts), r.chance(0.7)});
      casing = casing || (port.labels.back().value &&
                          port.labels.back().text.starts_with(contract::casing_label_prefix));
    }
    if (casing) {
      s->port_records.push_back(
          {static_cast<int32_t>(s->port_records.size() + 1), port.name, !port.flag});
    }
    s->ports.push_back(std::move(port));
  }
  return s;
}

// The scenarios published so far, for the readers to check against.
class scenario_book {
 public:
  // A scenario is "started" before the simulator gets any of its data and
  // "settled" once it has all of it: a call that began with settled = lo
  // and ended with started = hi saw data of scenarios lo..hi only.
  uint64_t started() const { return started_.load(); }
  uint64_t settled() const { return settled_.load(); }

  // The simulator gets the detectors before the NumDetectors setting, so a
  // scenario that follows one whose NumDetectors followed the detectors
  // publishes its detector count on the way.
  void begin(std::shared_ptr<const scenario> s) {
    std::lock_guard lock(mu_);
    auto note = [this, &s](int nd) {
      if (!first_gen_of_nd_.contains(nd)) first_gen_of_nd_[nd] = s->gen;
    };
    note(s->cached_nd);
    if (!all_.empty() && all_.back()->nd.what == sim::num_detectors::kind::follow_detectors)
      note(static_cast<int>(s->detectors.size()));
    all_.push_back(std::move(s));
    started_.store(all_.size() - 1);
  }
  void settle() { settled_.store(started_.load()); }

  std::shared_ptr<const scenario> get(uint64_t gen) const {
    std::lock_guard lock(mu_);
    return gen < all_.size() ? all_[gen] : nullptr;
  }
  // Whether some scenario up to gen published this cached NumDetectors. The
  // cache may lag behind the simulator by any number of scenarios.
  bool nd_seen_by(int nd, uint64_t gen) const {
    std::lock_guard lock(mu_);
    const auto it = first_gen_of_nd_.find(nd);
    return it != first_gen_of_nd_.end() && it->second <= gen;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const scenario>> all_;  // guarded by mu_; index = gen
  std::map<int, uint64_t> first_gen_of_nd_;           // guarded by mu_
  std::atomic<uint64_t> started_{0}, settled_{0};
};

struct presence_event {
  bool casd;
  bool appeared;
  int64_t confirmed_us;  // when the simulator's name change returned
};

struct reader_stats {
  uint64_t calls = 0, positive = 0, by_slot[3] = {0, 0, 0};
};

struct delay_figures {
  std::size_t events = 0;
  int64_t worst_line_us = 0, worst_handled_us = 0, median_handled_us = 0;
  std::string worst_what;
};

class load : public vtest::plugin_test {
 protected:
  load() { wait_timeout = std::chrono::seconds(20); }

  void SetUp() override {
    seed_ = env_number("VELK_STRESS_SEED", static_cast<uint64_t>(g_get_real_time()));
    seconds_ = env_seconds("VELK_STRESS_SECONDS", 3.0);
    printf("load: seed %llu, %.1f s\n", static_cast<unsigned long long>(seed_), seconds_);
    ASSERT_NO_FATAL_FAILURE(plugin_test::SetUp());
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void fault(const std::string &what) {
    std::lock_guard lock(faults_mu_);
    ++fault_count_;
    if (faults_.size() < max_reported_faults) faults_.push_back(what);
  }

  // Checks one result against the scenarios in force while the call ran.
  void check_values(const vtest::values_result &got, uint64_t lo, uint64_t hi) {
    if (got.result <= 0) {
      if (!got.out_untouched)
        fault("slot 5 wrote the array pointer with result " + std::to_string(got.result));
      if (got.result != 0 && got.result != -1 &&
          !(got.result < -2 && book_.nd_seen_by(got.result, hi)))
        fault("slot 5 gave " + std::to_string(got.result) + ", which no scenario allows");
      return;
    }
    if (got.out_untouched) {
      fault("slot 5 gave " + std::to_string(got.result) + " without writing the array pointer");
      return;
    }
    const std::vector<record> &got_records = got.records;

    unsigned long long gen = 0;
    char path = 0;
    unsigned item = 0;
    if (sscanf(got_records[0].name.c_str(), "g%llu.%c%u", &gen, &path, &item) != 3 ||
        (path != 'd' && path != 'p')) {
      fault("slot 5 gave a name of no scenario: \"" + got_records[0].name + "\"");
      return;
    }
    if (gen < lo || gen > hi) {
      fault("slot 5 gave scenario " + std::to_string(gen) + " during a call that saw " +
            std::to_string(lo) + ".." + std::to_string(hi));
      return;
    }
    const auto s = book_.get(gen);
    if (!s) {
      fault("slot 5 gave scenario " + std::to_string(gen) + ", which was never started");
      return;
    }
    const std::vector<record> &want = path == 'd' ? s->detector_records : s->port_records;
    if (got_records != want) {
      std::ostringstream why;
      why << "slot 5 gave " << got.result << " records of scenario " << gen << " (" << path
          << ") that differ from its " << want.size() << ":";
      for (const auto &r : got_records)
        why << " (" << r.index << "," << r.name << "," << r.state << ")";
      fault(why.str());
    }
  }

  void check_count(int got, uint64_t lo, uint64_t hi) {
    if (got == CASING_NONE || got == CASING_NO_DATA ||
        (got != CASING_NO_MEMORY && book_.nd_seen_by(got, hi)))
      return;
    for (uint64_t g = lo; g <= hi; ++g) {
      const auto s = book_.get(g);
      if (s && got == static_cast<int>(s->port_records.size())) return;
    }
    fault("slot 3 gave " + std::to_string(got) + ", which no scenario allows");
  }

  void reader(int id, bool pause, std::atomic<bool> &stop, reader_stats &stats) {
    std::seed_seq seq{seed_, static_cast<uint64_t>(id) + 1000};
    rng r(seq);
    const casing_plugin_api &api = this->api();
    while (!stop.load()) {
      const uint64_t lo = book_.settled();
      const uint64_t slot = r.below(3);
      ++stats.calls;
      ++stats.by_slot[slot];
      if (slot == 0) {
        const uint32_t types = api.get_supported_types(reader_timeout_ms);
        if (types != CASING_TYPE && types != 0 && types != TYPES_NOT_READY)
          fault("slot 2 gave " + std::to_string(types));
        stats.positive += types == CASING_TYPE;
      } else if (slot == 1) {
        const int n = api.get_nr_of_items(CASING_TYPE, reader_timeout_ms);
        check_count(n, lo, book_.started());
        stats.positive += n > 0;
      } else {
        const vtest::values_result got = vtest::get_values(api, CASING_TYPE, reader_timeout_ms);
        check_values(got, lo, book_.started());
        stats.positive += got.result > 0;
      }
      // Pacing, not waiting for anything: the "brief pause" of a polite host.
      if (pause) std::this_thread::sleep_for(std::chrono::microseconds(r.between(200, 2000)));
    }
  }

  void set_mode(rng &r, bool casd) {
    sim::reply_mode mode = sim::reply_mode::normal;
    unsigned delay = 0;
    switch (r.below(10)) {
      case 0:
      case 1:
        mode = sim::reply_mode::error;
        break;
      case 2:
      case 3:
        delay = static_cast<unsigned>(r.between(reader_timeout_ms + 30, 3 * reader_timeout_ms));
        break;  // slow past the timeout
      case 4:
        delay = static_cast<unsigned>(r.between(1, reader_timeout_ms / 2));
        break;  // slow within it
      case 5:
        mode = sim::reply_mode::hang;
        break;
      case 6:
        mode = sim::reply_mode::wrong_type;
        break;
      default:
        break;
    }
    if (casd)
      sim().set_detector_mode(mode, delay);
    else
      sim().set_port_mode(mode, delay);
  }

  void publish(rng &r) {
    const uint64_t gen = book_.size();
    auto s = make_scenario(r, gen);
    book_.begin(s);
    sim().set_detectors(s->detectors);
    sim().set_num_detectors(s->nd);
    sim().set_ports(s->ports);
    book_.settle();
  }

  void controller(std::atomic<bool> &stop, std::vector<presence_event> &events) {
    std::seed_seq seq{seed_, uint64_t{7}};
    rng r(seq);
    std::mutex pace_mu;
    std::condition_variable pace_cv;
    while (!stop.load()) {
      const uint64_t p = r.below(100);
      if (p < 50) {
        const bool casd = p < 30;
        sim::services &s = sim();
        const bool appear = !(casd ? s.casd_present() : s.io2d_present());
        if (casd)
          appear ? s.casd_appear() : s.casd_vanish();
        else
          appear ? s.io2d_appear() : s.io2d_vanish();
        events.push_back({casd, appear, g_get_monotonic_time()});
      } else if (p < 75) {
        publish(r);
      } else {
        set_mode(r, p < 88);
      }
      // Random moments between changes: pacing, not waiting for anything.
      std::unique_lock lock(pace_mu);
      pace_cv.wait_for(lock, std::chrono::microseconds(r.between(0, 20000)),
                       [&stop] { return stop.load(); });
    }
  }

  // Pairs each name change with the plugin's presence line for it, in order
  // per service, and with the end of the main-loop dispatch that logged it.
  delay_figures delays(const std::vector<presence_event> &events,
                       const std::vector<timed_line> &lines,
                       const std::vector<std::pair<std::size_t, int64_t>> &dispatch_ends) {
    delay_figures f;
    std::vector<int64_t> handled;
    for (const bool casd : {true, false}) {
      const std::string appeared = appeared_text(casd), lost = lost_text(casd);
      std::vector<std::size_t> mine;  // indices into lines
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text == appeared || lines[i].text == lost) mine.push_back(i);
      std::size_t k = 0;
      for (const auto &e : events) {
        if (e.casd != casd) continue;
        if (k >= mine.size()) {
          ADD_FAILURE() << service(casd) << " change " << k << " has no presence line";
          break;
        }
        const timed_line &l = lines[mine[k]];
        if ((l.text == appeared) != e.appeared) {
          ADD_FAILURE() << service(casd) << " change " << k << " ("
                        << (e.appeared ? "appeared" : "vanished") << ") met the line \"" << l.text
                        << "\"";
          break;
        }
        const auto end = std::lower_bound(
            dispatch_ends.begin(), dispatch_ends.end(), mine[k] + 1,
            [](const std::pair<std::size_t, int64_t> &d, std::size_t n) { return d.first < n; });
        const int64_t done_us = end != dispatch_ends.end() ? end->second : l.at_us;
        const int64_t to_line = l.at_us - e.confirmed_us;
        const int64_t to_done = done_us - e.confirmed_us;
        if (to_line > f.worst_line_us) f.worst_line_us = to_line;
        if (to_done > f.worst_handled_us) {
          f.worst_handled_us = to_done;
          f.worst_what =
              std::string(casd ? "casd " : "io2d ") + (e.appeared ? "appearance" : "vanishing");
        }
        handled.push_back(to_done);
        ++k;
      }
    }
    f.events = handled.size();
    if (!handled.empty()) {
      std::nth_element(handled.begin(), handled.begin() + handled.size() / 2, handled.end());
      f.median_handled_us = handled[handled.size() / 2];
    }
    return f;
  }

  void run(bool pause) {
    watchdog dog(std::chrono::seconds(static_cast<int>(120 + 4 * seconds_)),
                 std::string("load test (readers ") + (pause ? "pausing" : "not pausing") + ")");
    GMainContext *ctx = host().context();

    rng setup(seed_);
    publish(setup);
    const std::size_t lines_at_start = presence_line_count();

    std::atomic<bool> stop{false};
    std::atomic<int> running{readers + 1};
    std::vector<reader_stats> stats(readers);
    std::vector<presence_event> events;
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        reader(i, pause, stop, stats[i]);
        running.fetch_sub(1);
        g_main_context_wakeup(ctx);
      });
    }
    threads.emplace_back([&] {
      controller(stop, events);
      running.fetch_sub(1);
      g_main_context_wakeup(ctx);
    });

    // The host's main loop: presence handlers run here. After each dispatch
    // that logged a presence line, note when the dispatch ended.
    std::vector<std::pair<std::size_t, int64_t>> dispatch_ends;  // (lines so far, time)
    const int64_t started_us = g_get_monotonic_time();
    const int64_t stop_at_us = started_us + static_cast<int64_t>(seconds_ * 1e6);
    GSource *stopper = g_timeout_source_new(static_cast<guint>(seconds_ * 1000));
    g_source_set_callback(
        stopper,
        [](gpointer data) noexcept {
          static_cast<std::atomic<bool> *>(data)->store(true);
          return G_SOURCE_REMOVE;
        },
        &stop, nullptr);
    g_source_attach(stopper, ctx);
    g_source_unref(stopper);
    while (running.load() > 0) {
      const std::size_t before = presence_line_count();
      g_main_context_iteration(ctx, TRUE);
      const std::size_t after = presence_line_count();
      if (after != before)
        dispatch_ends.emplace_back(after - lines_at_start, g_get_monotonic_time());
      // A presence handler blocked past the end keeps the stopper from running.
      if (g_get_monotonic_time() >= stop_at_us) stop.store(true);
    }
    const int64_t stopped_us = g_get_monotonic_time();
    for (auto &t : threads) t.join();

    // Every change the controller made must reach the plugin.
    std::size_t changes[2] = {0, 0};
    for (const auto &e : events) ++changes[e.casd ? 0 : 1];
    std::size_t seen[2] = {0, 0};
    ASSERT_TRUE(wait_until("a presence line for every name change",
                           [&] {
                             seen[0] = seen[1] = 0;
                             for (const auto &l : presence_lines()) {
                               for (const bool casd : {true, false})
                                 seen[casd ? 0 : 1] +=
                                     l.text == appeared_text(casd) || l.text == lost_text(casd);
                             }
                             return seen[0] >= changes[0] && seen[1] >= changes[1];
                           }))
        << "casd: " << changes[0] << " changes, " << seen[0] << " lines; io2d: " << changes[1]
        << " changes, " << seen[1] << " lines";
    // The last lines were dispatched inside wait_until: their end is now.
    dispatch_ends.emplace_back(presence_line_count() - lines_at_start, g_get_monotonic_time());

    std::vector<timed_line> lines = presence_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_at_start));
    const delay_figures f = delays(events, lines, dispatch_ends);

    uint64_t calls = 0, positive = 0, by_slot[3] = {0, 0, 0};
    for (const auto &s : stats) {
      calls += s.calls;
      positive += s.positive;
      for (int i = 0; i < 3; ++i) by_slot[i] += s.by_slot[i];
    }
    const double ran = static_cast<double>(stopped_us - started_us) / 1e6;
    printf(
        "load (readers %s): %.2f s, %llu calls (slot 2: %llu, slot 3: %llu, slot 5: %llu), "
        "%llu positive; %zu name changes, %zu scenarios\n",
        pause ? "pausing 0.2-2 ms" : "not pausing", ran, static_cast<unsigned long long>(calls),
        static_cast<unsigned long long>(by_slot[0]), static_cast<unsigned long long>(by_slot[1]),
        static_cast<unsigned long long>(by_slot[2]), static_cast<unsigned long long>(positive),
        events.size(), book_.size());
    printf(
        "load (readers %s): presence handling delay over %zu changes: worst to the log line "
        "%.1f ms, worst to the end of the handler %.1f ms (%s), median %.1f ms%s\n",
        pause ? "pausing" : "not pausing", f.events, f.worst_line_us / 1e3,
        f.worst_handled_us / 1e3, f.worst_what.c_str(), f.median_handled_us / 1e3,
        stopped_us - stop_at_us > 500000 ? "; the main loop was held past the end of the run" : "");
    RecordProperty("calls", static_cast<int>(calls));
    RecordProperty("name_changes", static_cast<int>(events.size()));
    RecordProperty("worst_presence_delay_us", static_cast<int>(f.worst_handled_us));

    std::lock_guard lock(faults_mu_);
    EXPECT_EQ(fault_count_, 0u) << "seed " << seed_ << "; first faults:\n"
                                << [&] {
                                     std::string all;
                                     for (const auto &f2 : faults_) all += "  " + f2 + "\n";
                                     return all;
                                   }();
    EXPECT_GT(events.size(), 0u) << "the controller made no name change";
  }

  uint64_t seed_ = 0;
  double seconds_ = 3;
  scenario_book book_;
  std::mutex faults_mu_;
  uint64_t fault_count_ = 0;         // guarded by faults_mu_
  std::vector<std::string> faults_;  // guarded by faults_mu_
};

TEST_F(load, readers_that_pause_between_calls_under_flapping_services_and_faults) {
  ASSERT_NO_FATAL_FAILURE(run(true));
}

TEST_F(load, readers_that_never_pause_under_flapping_services_and_faults) {
  ASSERT_NO_FATAL_FAILURE(run(false));
}

// The starkest case for a presence handler: every reader calls slot 5 on a
// casd that answers each call after a few milliseconds, so the casd lock is
// held almost all the time. The main thread makes casd vanish and appear a
// few times and times how long the plugin takes to handle each change. A
// change still unhandled after a cap stops the readers (and is reported as
// such): without a pause between calls the wait is bounded by nothing but
// the scheduler.
struct steady_case {
  const char *label;
  bool pause = false;
};

void PrintTo(const steady_case &c, std::ostream *os) {
  *os << c.label;
}

// Stops the readers when one change is still unhandled after a bound. It
// acts from a thread of its own: the test's thread is then inside the
// presence handler, waiting for the casd lock behind the readers, where no
// check of its own can run.
class change_cap {
 public:
  change_cap(std::atomic<bool> &stop, std::chrono::microseconds bound)
      : stop_(stop), thread_([this, bound] { watch(bound); }) {}
  ~change_cap() { end(); }
  change_cap(const change_cap &) = delete;
  change_cap &operator=(const change_cap &) = delete;

  // The change is handled (or no longer waited for); true when the cap had
  // stopped the readers before.
  bool end() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void watch(std::chrono::microseconds bound) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, bound, [this] { return done_; })) return;
    fired_ = true;
    stop_.store(true);
  }

  std::atomic<bool> &stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  bool fired_ = false;  // written by the thread, read after the join
  std::thread thread_;
};

// Reader threads, stopped and joined however the test ends.
struct reader_threads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~reader_threads() { join(); }
  void join() {
    stop.store(true);
    for (auto &t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

class steady : public vtest::plugin_test, public ::testing::WithParamInterface<steady_case> {
 protected:
  steady() { wait_timeout = std::chrono::seconds(20); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plugin_test::SetUp());
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

TEST_P(steady, presence_handling_delay_while_every_reader_holds_the_casd_lock) {
  constexpr int changes = 6;
  // A call in flight when casd vanishes is never answered: it waits this out.
  constexpr int timeout_ms = 250;
  constexpr int64_t cap_us = 3000000;
  constexpr unsigned reply_delay_ms = 5;
  const bool pause = GetParam().pause;
  watchdog dog(std::chrono::seconds(120),
               std::string("steady load test (") + GetParam().label + ")");
  sim::services &s = sim();
  s.set_detectors({{"lid", true}, {"panel", false}});
  s.set_detector_mode(sim::reply_mode::normal, reply_delay_ms);
  sim::port p;
  p.name = "lid switch";
  p.labels = {{"casing", true}};
  s.set_ports({p});
  ASSERT_NO_FATAL_FAILURE(set_presence(true, true));

  std::atomic<uint64_t> calls{0};
  reader_threads pool;
  const casing_plugin_api &api = this->api();
  for (int i = 0; i < readers; ++i) {
    pool.threads.emplace_back([&] {
      while (!pool.stop.load()) {
        casing_value *values = nullptr;
        const int n = api.get_values(CASING_TYPE, &values, timeout_ms);
        if (n > 0) vtest::plugin_host::release(values, n);
        calls.fetch_add(1);
        // Pacing, not waiting for anything.
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Readers first get going on the lock.
  ASSERT_TRUE(wait_until("the readers to get going", [&] { return calls.load() >= 50; }));

  std::vector<std::string> figures;
  int64_t worst_us = 0;
  bool capped = false;
  for (int i = 0; i < changes && !capped; ++i) {
    const bool vanish = i % 2 == 0;
    const vtest::log_line line = vtest::presence_line(contract::casd, !vanish);
    const std::size_t before = vtest::count_lines(line);
    vanish ? s.casd_vanish() : s.casd_appear();
    const int64_t confirmed_us = g_get_monotonic_time();
    const uint64_t calls_before = calls.load();
    change_cap cap(pool.stop, std::chrono::microseconds(cap_us));
    // Handled when the dispatch that logged the line has returned; the cap
    // lets it end once the readers are stopped.
    const bool handled =
        wait_until("the change to be handled", [&] { return vtest::count_lines(line) > before; });
    const int64_t took_us = g_get_monotonic_time() - confirmed_us;
    capped = cap.end();
    ASSERT_TRUE(handled);
    worst_us = std::max(worst_us, took_us);
    char text[200];
    snprintf(text, sizeof text, "%s %s%.1f ms (%llu calls meanwhile)", vanish ? "vanish" : "appear",
             capped ? "NOT HANDLED while the readers ran; after they stopped: " : "",
             static_cast<double>(took_us) / 1e3,
             static_cast<unsigned long long>(calls.load() - calls_before));
    figures.push_back(text);
  }
  pool.join();
  printf("steady load, readers %s: worst presence handling delay %.1f ms%s; ", GetParam().label,
         static_cast<double>(worst_us) / 1e3,
         capped ? " (unbounded: a change waited out the 3 s cap)" : "");
  for (const auto &f : figures) printf("%s; ", f.c_str());
  printf("%llu calls\n", static_cast<unsigned long long>(calls.load()));
  RecordProperty("worst_presence_delay_us", static_cast<int>(worst_us));
  RecordProperty("capped", capped ? 1 : 0);
}

const steady_case steady_cases[] = {
    {.label = "pausing_1ms", .pause = true},
    {.label = "never_pausing", .pause = false},
};

INSTANTIATE_TEST_SUITE_P(cases, steady, ::testing::ValuesIn(steady_cases), vtest::case_label());

}  // namespace
}  // namespace reliability
