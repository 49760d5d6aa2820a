// SPDX-License-Identifier: MIT
// Hostile replies: seeded random service data, of the types the plugin
// relies on (any size, any text, any NumDetectors) and of other types. For
// every case the expected results of slots 2, 3 and 5 are worked out from
// the same data and compared with what the plugin returns.
//
// VELK_HOSTILE_CASES sets the number of cases (default 2000),
// VELK_HOSTILE_SEED the seed (default: from the clock, printed),
// VELK_HOSTILE_ONLY runs one case of the seed alone.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin_test.h"
#include "random_values.h"

namespace reliability {
namespace {

constexpr int call_timeout_ms = 20000;  // large replies under a sanitizer are slow, never hung
constexpr const char *detectors_type = velk::contract::get_detector_states_reply_type;
constexpr const char *ports_type = velk::contract::get_port_props_reply_type;

using vtest::record;

enum class mode { normal, error, wrong_type };

const char *mode_name(mode m) {
  return m == mode::normal ? "normal" : m == mode::error ? "error" : "wrong_type";
}

sim::reply_mode sim_mode(mode m) {
  return m == mode::normal  ? sim::reply_mode::normal
         : m == mode::error ? sim::reply_mode::error
                            : sim::reply_mode::wrong_type;
}

// Owned GVariant, for the case data that is handed to the simulator late.
struct variant_holder {
  GVariant *v = nullptr;
  variant_holder() = default;
  explicit variant_holder(GVariant *value) : v(value ? g_variant_ref_sink(value) : nullptr) {}
  variant_holder(const variant_holder &o) : v(o.v ? g_variant_ref(o.v) : nullptr) {}
  variant_holder &operator=(variant_holder &&o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~variant_holder() {
    if (v) g_variant_unref(v);
  }
  // Lent to the simulator, which adds a reference of its own to a value
  // that is not floating.
  GVariant *lend() const { return v; }
  std::string type() const { return v ? g_variant_get_type_string(v) : "-"; }
};

struct hostile_case {
  bool casd_present = true;
  bool io2d_present = true;
  std::vector<sim::detector> detectors;
  sim::num_detectors::kind nd_kind = sim::num_detectors::kind::follow_detectors;
  int32_t nd_value = 0;
  variant_holder nd_other;
  mode detector_mode = mode::normal;
  variant_holder detector_raw;
  std::vector<sim::port> ports;
  int32_t leading = 0;
  mode port_mode = mode::normal;
  variant_holder port_raw;
  std::string error_message;

  std::string describe() const {
    std::ostringstream s;
    s << "casd " << (casd_present ? "present" : "absent") << ", " << detectors.size()
      << " detectors, NumDetectors ";
    switch (nd_kind) {
      case sim::num_detectors::kind::follow_detectors:
        s << "= count";
        break;
      case sim::num_detectors::kind::value:
        s << nd_value;
        break;
      case sim::num_detectors::kind::absent:
        s << "absent";
        break;
      case sim::num_detectors::kind::other_type:
        s << "of type " << nd_other.type();
        break;
    }
    s << ", GetDetectorStates " << mode_name(detector_mode);
    if (detector_mode == mode::wrong_type) s << " " << detector_raw.type();
    s << "; io2d " << (io2d_present ? "present" : "absent") << ", " << ports.size()
      << " ports, GetPortProps " << mode_name(port_mode);
    if (port_mode == mode::wrong_type) s << " " << port_raw.type();
    return s.str();
  }
};

// Labels that sit on both sides of the case-sensitive casing prefix test.
std::string random_label(rng &r) {
  switch (r.below(10)) {
    case 0:
      return "casing";
    case 1:
      return "casing" + random_text(r, r.below(8));
    case 2:
      return r.chance(0.5) ? "Casing" : "CASING-lid";
    case 3:
      return r.chance(0.5) ? "casin" : "casinG";
    case 4:
      return " casing";
    case 5:
      return "xcasing";
    case 6:
      return "";
    default:
      return random_text(r, random_length(r));
  }
}

// Mostly a handful, sometimes none, now and then thousands.
std::size_t random_count(rng &r) {
  const uint64_t p = r.below(100);
  if (p < 15) return 0;
  if (p < 95) return r.between(1, 8);
  if (p < 98) return r.between(9, 200);
  return r.between(1000, 4000);
}

// Names short enough that thousands of items stay a modest reply.
std::string random_name(rng &r, std::size_t items) {
  return random_text(r, items > 200 ? r.below(12) : random_length(r));
}

mode random_mode(rng &r) {
  const uint64_t p = r.below(100);
  return p < 70 ? mode::normal : p < 85 ? mode::error : mode::wrong_type;
}

// Tuple types near the expected one, and some far from it.
variant_holder random_wrong_body(rng &r, const char *expected,
                                 const std::vector<std::string> &near_misses) {
  for (;;) {
    const std::string type =
        r.chance(0.5) ? r.pick(near_misses) : random_tuple_type_except(r, expected);
    GVariantType *t = g_variant_type_new(type.c_str());
    variant_holder v(random_value(r, t));
    g_variant_type_free(t);
    if (gdbus_round_trips(v.v)) return v;
  }
}

hostile_case generate(uint64_t seed, uint64_t index) {
  std::seed_seq seq{seed, index};
  rng r(seq);
  hostile_case c;
  c.casd_present = r.chance(0.85);
  c.io2d_present = r.chance(0.85);

  const std::size_t n_detectors = random_count(r);
  for (std::size_t i = 0; i < n_detectors; ++i)
    c.detectors.push_back({random_name(r, n_detectors), r.chance(0.5)});

  const uint64_t nd = r.below(100);
  const auto n = static_cast<int32_t>(n_detectors);
  if (nd < 45) {
    c.nd_kind = sim::num_detectors::kind::follow_detectors;
  } else if (nd < 75) {
    c.nd_kind = sim::num_detectors::kind::value;
    const std::vector<int32_t> edges = {
        0, -1, -2, -3, G_MININT32, G_MAXINT32, n + 1, n - 1, n, 1, static_cast<int32_t>(r.bits())};
    c.nd_value = r.pick(edges);
  } else if (nd < 87) {
    c.nd_kind = sim::num_detectors::kind::absent;
  } else {
    c.nd_kind = sim::num_detectors::kind::other_type;
    for (;;) {
      std::string type;
      do type = random_type(r, 2);
      while (type == "i");
      GVariantType *t = g_variant_type_new(type.c_str());
      c.nd_other = variant_holder(random_value(r, t));
      g_variant_type_free(t);
      // It travels as the value of a variant.
      GVariant *boxed = g_variant_new_variant(c.nd_other.v);
      g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new_tuple(&boxed, 1));
      if (gdbus_round_trips(body)) break;
    }
  }

  c.detector_mode = random_mode(r);
  if (c.detector_mode == mode::wrong_type) {
    static const std::vector<std::string> near = {
        "()",      "(s)", "(as)",         "(a(si))", "(a(bs))", "(a(sb)i)", "(a(sbb))", "(aa(sb))",
        "(a{sb})", "(v)", "(a(sb)a(sb))", "(a(ob))", "(a(sy))", "(i)",      "(a(ss))"};
    c.detector_raw = random_wrong_body(r, detectors_type, near);
  }

  const std::size_t n_ports = random_count(r);
  for (std::size_t i = 0; i < n_ports; ++i) {
    sim::port p;
    p.name = random_name(r, n_ports);
    p.number = static_cast<int32_t>(r.bits());
    p.flag = r.chance(0.5);
    p.b2 = r.chance(0.5);
    p.b3 = r.chance(0.5);
    p.b4 = r.chance(0.5);
    for (uint64_t l = r.chance(0.2) ? 0 : r.between(1, 5); l > 0; --l)
      p.labels.push_back({random_label(r), r.chance(0.6)});
    c.ports.push_back(std::move(p));
  }
  c.leading = static_cast<int32_t>(r.bits());
  c.port_mode = random_mode(r);
  if (c.port_mode == mode::wrong_type) {
    static const std::vector<std::string> near = {"(a(sibbbba(sb)))",
                                                  "(ia(sibbbb))",
                                                  "(ia(sibbbbas))",
                                                  "(ia(sibbbba(sb))i)",
                                                  "(ua(sibbbba(sb)))",
                                                  "(ia(sibbbba(si)))",
                                                  "(ia(sibbbba{sb}))",
                                                  "(ia(sibbbbba(sb)))",
                                                  "(ia(sibbba(sb)))",
                                                  "(i)",
                                                  "()",
                                                  "(iv)",
                                                  "(ia(vibbbba(sb)))",
                                                  "(ia(sibbbba(sb))a(sibbbba(sb)))"};
    c.port_raw = random_wrong_body(r, ports_type, near);
  }
  c.error_message = "failure %s%n " + random_text(r, r.below(30));
  return c;
}

struct expected {
  int slot3;
  uint32_t slot2;
  int slot5;
  std::vector<record> records;
  bool call_failed_line;  // one "DBus call failed" line from slot 5
};

// What the plugin must answer for a case, worked out from the case data alone.
expected expect(const hostile_case &c) {
  int nd = CASING_NO_DATA;
  if (c.casd_present) {
    if (c.nd_kind == sim::num_detectors::kind::follow_detectors)
      nd = static_cast<int>(c.detectors.size());
    else if (c.nd_kind == sim::num_detectors::kind::value)
      nd = c.nd_value;
  }
  std::vector<record> port_records;
  if (c.io2d_present && c.port_mode == mode::normal) {
    for (const auto &p : c.ports) {
      bool casing = false;
      for (const auto &l : p.labels)
        casing = casing || (l.value && l.text.starts_with(velk::contract::casing_label_prefix));
      if (casing)
        port_records.push_back({static_cast<int32_t>(port_records.size() + 1), p.name, !p.flag});
    }
  }

  expected e{};
  e.slot3 = nd;
  if ((nd == CASING_NONE || nd == CASING_NO_DATA) && !port_records.empty())
    e.slot3 = static_cast<int>(port_records.size());
  e.slot2 = e.slot3 > 0 ? CASING_TYPE : (c.casd_present || c.io2d_present) ? 0u : TYPES_NOT_READY;

  int count = nd;
  if (nd > 0) {
    count = CASING_NO_DATA;
    if (c.detector_mode == mode::normal && c.detectors.size() == static_cast<std::size_t>(nd)) {
      // A reply with another number of pairs than the count is a failed read.
      for (std::size_t i = 0; i < c.detectors.size(); ++i)
        e.records.push_back(
            {static_cast<int32_t>(i + 1), c.detectors[i].name, !c.detectors[i].value});
      e.slot5 = nd;
      return e;
    }
    e.call_failed_line = c.detector_mode == mode::error;
  }
  if (!port_records.empty()) {
    e.slot5 = static_cast<int>(port_records.size());
    e.records = std::move(port_records);
  } else {
    e.slot5 = count;
  }
  return e;
}

std::string show(const std::string &s) {
  if (s.size() <= 60) return "\"" + s + "\"";
  return "\"" + s.substr(0, 40) + "...\" (" + std::to_string(s.size()) + " bytes)";
}

class hostile : public vtest::plugin_test {
 protected:
  hostile() { wait_timeout = std::chrono::seconds(20); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plugin_test::SetUp());
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Brings the simulator and the plugin's view of it to the case.
  //
  // NumDetectors reaches the plugin's cache through PropertiesChanged, at a
  // moment of its own, and slot 3 does not tell every value apart. So while
  // casd stays on the bus, a marker value that slot 3 reports as it stands
  // goes first; once slot 3 shows it, the next change it shows is the
  // case's. A casd that appears reads the case's data when its proxy is built.
  void apply(const hostile_case &c, uint64_t index) {
    sim::services &s = sim();
    const bool marked = c.casd_present && s.casd_present();
    int32_t marker = -1000 - static_cast<int32_t>(index % 1000000);
    if (c.nd_kind == sim::num_detectors::kind::value && c.nd_value == marker) --marker;
    if (marked) {
      s.set_num_detectors(vtest::num_detectors_value(marker));
      ASSERT_TRUE(wait_until("slot 3 to show the marker", [&] {
        return api().get_nr_of_items(CASING_TYPE, call_timeout_ms) == marker;
      }));
    }
    s.set_error_message(c.error_message);
    s.set_detectors(c.detectors);
    sim::num_detectors nd;
    nd.what = c.nd_kind;
    nd.value = c.nd_value;
    nd.other = c.nd_other.lend();
    s.set_num_detectors(nd);
    s.set_detector_mode(sim_mode(c.detector_mode));
    if (c.detector_mode == mode::wrong_type) s.set_detector_raw_reply(c.detector_raw.lend());
    s.set_ports(c.ports, c.leading);
    s.set_port_mode(sim_mode(c.port_mode));
    if (c.port_mode == mode::wrong_type) s.set_port_raw_reply(c.port_raw.lend());
    ASSERT_NO_FATAL_FAILURE(set_presence(c.casd_present, c.io2d_present));
    if (marked) {
      ASSERT_TRUE(wait_until("slot 3 to leave the marker", [&] {
        return api().get_nr_of_items(CASING_TYPE, call_timeout_ms) != marker;
      }));
    }
  }

  // Runs one case; false (with the failure reported) when the plugin's
  // answer differs from the expected one.
  bool run_case(uint64_t seed, uint64_t index) {
    const hostile_case c = generate(seed, index);
    const expected e = expect(c);
    auto where = [&] {
      std::ostringstream s;
      s << "case " << index << " of seed " << seed << " (rerun alone: VELK_HOSTILE_SEED=" << seed
        << " VELK_HOSTILE_ONLY=" << index << "): " << c.describe();
      return s.str();
    };
    vtest::clear_captured_log();
    apply(c, index);
    if (::testing::Test::HasFatalFailure()) return false;
    vtest::clear_captured_log();

    const int slot3 = api().get_nr_of_items(CASING_TYPE, call_timeout_ms);
    if (slot3 != e.slot3) {
      ADD_FAILURE() << where() << "\nslot 3 gave " << slot3 << ", expected " << e.slot3;
      return false;
    }
    const uint32_t slot2 = api().get_supported_types(call_timeout_ms);
    if (slot2 != e.slot2) {
      ADD_FAILURE() << where() << "\nslot 2 gave 0x" << std::hex << slot2 << ", expected 0x"
                    << e.slot2;
      return false;
    }

    // Slots 2 and 3 log nothing; what slot 5 logs is checked below.
    for (const auto &l : vtest::captured_log()) {
      ADD_FAILURE() << where() << "\nunexpected log line before slot 5: " << l;
      return false;
    }
    const vtest::values_result got = get_values(CASING_TYPE, call_timeout_ms);
    const std::vector<vtest::log_line> lines = vtest::captured_log();

    bool ok = true;
    std::ostringstream why;
    if (got.result != e.slot5) {
      ok = false;
      why << "slot 5 gave " << got.result << ", expected " << e.slot5 << "\n";
    }
    if (got.result <= 0 && !got.out_untouched) {
      ok = false;
      why << "slot 5 wrote the array pointer with result " << got.result << "\n";
    }
    for (std::size_t i = 0; ok && i < got.records.size() && i < e.records.size(); ++i) {
      const record &r = got.records[i];
      if (!(r == e.records[i])) {
        ok = false;
        why << "record " << i << " is (" << r.index << ", " << show(r.name) << ", " << r.state
            << "), expected (" << e.records[i].index << ", " << show(e.records[i].name) << ", "
            << e.records[i].state << ")\n";
      }
    }
    std::size_t failed_lines = 0;
    for (const auto &l : lines) {
      if (vtest::is_line_of(velk::contract::call_failed, l) &&
          l.text.find(c.error_message) != std::string::npos) {
        ++failed_lines;
      } else {
        ok = false;
        why << "unexpected log line: " << l << "\n";
      }
    }
    if (failed_lines != (e.call_failed_line ? 1u : 0u)) {
      ok = false;
      why << failed_lines << " \"DBus call failed\" lines with the service's message, expected "
          << (e.call_failed_line ? 1 : 0) << "\n";
    }
    if (!ok) ADD_FAILURE() << where() << "\n" << why.str();
    return ok;
  }
};

TEST_F(hostile, replies_of_any_size_content_and_type_give_what_the_data_says) {
  const uint64_t seed = env_number("VELK_HOSTILE_SEED", static_cast<uint64_t>(g_get_real_time()));
  const uint64_t cases = env_number("VELK_HOSTILE_CASES", 2000);
  const char *only = g_getenv("VELK_HOSTILE_ONLY");
  printf("hostile replies: seed %llu\n", static_cast<unsigned long long>(seed));
  fflush(stdout);  // still there if a case crashes the process

  uint64_t tried = 0, failed = 0;
  const uint64_t first = only ? g_ascii_strtoull(only, nullptr, 0) : 0;
  const uint64_t last = only ? first + 1 : cases;
  for (uint64_t i = first; i < last && failed < 5; ++i) {
    ++tried;
    if (!run_case(seed, i)) ++failed;
    if (HasFatalFailure()) break;
  }
  printf("hostile replies: %llu cases tried, %llu failed (seed %llu)\n",
         static_cast<unsigned long long>(tried), static_cast<unsigned long long>(failed),
         static_cast<unsigned long long>(seed));
  RecordProperty("cases", static_cast<int>(tried));
  EXPECT_EQ(failed, 0u) << "seed " << seed;
}

}  // namespace
}  // namespace reliability
