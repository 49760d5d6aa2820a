// SPDX-License-Identifier: MIT
// Seeded random data for the hostile-reply and load tests: strings (long
// and non-ASCII), D-Bus types and values of any of them; and their knobs.
#pragma once

#include <glib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace reliability {

class rng {
 public:
  explicit rng(std::seed_seq &seed) : gen_(seed) {}
  explicit rng(uint64_t seed) : gen_(seed) {}

  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }
  int64_t between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(gen_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(gen_); }
  uint64_t bits() { return gen_(); }
  template <typename T>
  const T &pick(const std::vector<T> &items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 gen_;
};

// Valid UTF-8 without NUL: ASCII (with printf directives among it),
// two-, three- and four-byte characters.
std::string random_text(rng &r, std::size_t length);
// A length that is usually short, sometimes empty, rarely thousands.
std::size_t random_length(rng &r);

// A complete D-Bus type (no maybe, no handle), nested at most depth deep.
std::string random_type(rng &r, int depth);
// A random tuple type other than the one given.
std::string random_tuple_type_except(rng &r, const char *expected);
// A floating value of the given D-Bus type.
GVariant *random_value(rng &r, const GVariantType *type, int depth = 0);

// Whether GDBus reads back what it writes for this message body (a tuple).
// GLib 2.74 writes some values it then refuses to read (for one, a certain
// "(aa{gg})"), and its worker thread warns about the message instead of
// delivering it: such a value never reaches the plugin, so it tests nothing.
bool gdbus_round_trips(GVariant *body);

// A knob from the environment (a seed, a count, a run time), or fallback
// when the variable is unset.
uint64_t env_number(const char *name, uint64_t fallback);
double env_seconds(const char *name, double fallback);

}  // namespace reliability
