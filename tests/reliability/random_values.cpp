// SPDX-License-Identifier: MIT
#include "random_values.h"

#include <gio/gio.h>

#include "message_body.h"

namespace reliability {
namespace {

// Six bytes are the most that g_unichar_to_utf8 writes. It adds no terminating NUL, so the count
// it returns decides how much of buf is appended.
void append_utf8(std::string &out, gunichar c) {
  char buf[6];
  const int n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// Half the draws (4 to 7) are printable ASCII; the special characters and the two-, three- and
// four-byte ranges get an eighth each. No range includes 0, so the text survives the c_str() call
// in random_value uncut.
gunichar random_char(rng &r) {
  static const std::vector<gunichar> specials = {'%', 's', 'n', '\\', '"', '\n', '\t', 0x7f};
  switch (r.below(8)) {
    case 0:
      return r.pick(specials);
    case 1:
      return static_cast<gunichar>(r.between(0x80, 0x7ff));  // two bytes: ä, ß, Ω
    case 2: {
      gunichar c;
      // Draws again on a surrogate, because UTF-8 cannot encode 0xd800 to 0xdfff and a D-Bus
      // string must be valid UTF-8.
      do c = static_cast<gunichar>(r.between(0x800, 0xffff));  // three bytes: €, CJK
      while (c >= 0xd800 && c <= 0xdfff);                      // no surrogates
      return c;
    }
    case 3:
      return static_cast<gunichar>(r.between(0x10000, 0x10ffff));  // four bytes
    default:
      return static_cast<gunichar>(r.between(0x20, 0x7e));
  }
}

const std::vector<std::string> basic_types = {"y", "b", "n", "q", "i", "u",
                                              "x", "t", "d", "s", "o", "g"};

}  // namespace

// length counts characters, not bytes: 5000 characters can take up to 20000 bytes, so the reserve
// is only a lower bound.
std::string random_text(rng &r, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) append_utf8(out, random_char(r));
  return out;
}

// Out of 100 draws about 5 give 0, 85 give 1 to 24, 9 give 25 to 300 and 1 gives 1000 to 5000.
std::size_t random_length(rng &r) {
  const uint64_t p = r.below(100);
  if (p < 5) return 0;
  if (p < 90) return r.between(1, 24);
  if (p < 99) return r.between(25, 300);
  return r.between(1000, 5000);
}

// At depth 0 or below p is fixed at 0, which picks a basic type and ends the recursion. Above
// that, 0 to 5 give a basic type, 6 and 7 an array, 8 a struct and 9 a variant or a dictionary.
std::string random_type(rng &r, int depth) {
  const uint64_t p = depth <= 0 ? 0 : r.below(10);
  switch (p) {
    case 6:
    case 7:
      return "a" + random_type(r, depth - 1);
    case 8: {
      std::string t = "(";
      for (uint64_t n = r.below(4); n > 0; --n) t += random_type(r, depth - 1);
      // D-Bus has no empty struct inside a message body's values.
      if (t.size() == 1) t += random_type(r, 0);
      return t + ")";
    }
    case 9:
      // The key comes from basic_types because D-Bus allows only basic types as dictionary keys;
      // the value may nest further.
      return r.chance(0.5) ? "v" : "a{" + r.pick(basic_types) + random_type(r, depth - 1) + "}";
    default:
      return r.pick(basic_types);
  }
}

// Draws until the type differs from expected. "()" can come out here, unlike in random_type, since
// a message body may have no arguments.
std::string random_tuple_type_except(rng &r, const char *expected) {
  for (;;) {
    std::string t = "(";
    for (uint64_t n = r.below(4); n > 0; --n) t += random_type(r, 3);
    t += ")";
    if (t != expected) return t;
  }
}

GVariant *random_value(rng &r, const GVariantType *type, int depth) {
  if (g_variant_type_is_basic(type)) {
    switch (g_variant_type_peek_string(type)[0]) {
      case 'y':
        return g_variant_new_byte(static_cast<guchar>(r.bits()));
      case 'b':
        return g_variant_new_boolean(r.chance(0.5));
      case 'n':
        return g_variant_new_int16(static_cast<gint16>(r.bits()));
      case 'q':
        return g_variant_new_uint16(static_cast<guint16>(r.bits()));
      case 'i':
        return g_variant_new_int32(static_cast<gint32>(r.bits()));
      case 'u':
        return g_variant_new_uint32(static_cast<guint32>(r.bits()));
      case 'x':
        return g_variant_new_int64(static_cast<gint64>(r.bits()));
      case 't':
        return g_variant_new_uint64(r.bits());
      case 'd':
        // Dividing an integer gives fractions but never NaN or infinity.
        return g_variant_new_double(static_cast<double>(static_cast<int64_t>(r.bits())) / 7.0);
      case 's':
        return g_variant_new_string(random_text(r, random_length(r)).c_str());
      case 'o':
        return g_variant_new_object_path(r.chance(0.3) ? "/" : "/com/vorn/x_1/Y2");
      case 'g':
        return g_variant_new_signature(r.chance(0.5) ? "" : "a(sb)i");
    }
  }
  if (g_variant_type_is_variant(type)) {
    // From depth 3 on a variant holds only a basic type. Without this bound, variants inside
    // variants could recurse without end.
    const std::string inner = random_type(r, depth >= 3 ? 0 : 2);
    GVariantType *t = g_variant_type_new(inner.c_str());
    GVariant *v = g_variant_new_variant(random_value(r, t, depth + 1));
    g_variant_type_free(t);
    return v;
  }
  if (g_variant_type_is_array(type)) {
    GVariantBuilder b;
    // type is definite, so the builder can also end an array with no elements.
    g_variant_builder_init(&b, type);
    const GVariantType *element = g_variant_type_element(type);
    // Long arrays only at the top: nested ones would multiply.
    const uint64_t n = depth == 0 && r.chance(0.1) ? r.between(100, 2000) : r.below(4);
    for (uint64_t i = 0; i < n; ++i)
      g_variant_builder_add_value(&b, random_value(r, element, depth + 1));
    return g_variant_builder_end(&b);
  }
  if (g_variant_type_is_dict_entry(type)) {
    // Key and value are drawn in separate statements: as arguments of one call their order would
    // be unspecified, and the same seed could give different values.
    GVariant *key = random_value(r, g_variant_type_key(type), depth + 1);
    GVariant *value = random_value(r, g_variant_type_value(type), depth + 1);
    return g_variant_new_dict_entry(key, value);
  }
  // A tuple.
  std::vector<GVariant *> children;
  // For "()" the first item type is null, so the loop adds nothing and an empty tuple is made.
  for (const GVariantType *t = g_variant_type_first(type); t != nullptr; t = g_variant_type_next(t))
    children.push_back(random_value(r, t, depth + 1));
  return g_variant_new_tuple(children.data(), children.size());
}

bool gdbus_round_trips(GVariant *body) {
  g_autoptr(GVariant) read = vtest::as_delivered(body);
  return read != nullptr && g_variant_equal(read, body);
}

// An empty variable counts as unset. Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8.
uint64_t env_number(const char *name, uint64_t fallback) {
  const char *v = g_getenv(name);
  return v != nullptr && *v != '\0' ? g_ascii_strtoull(v, nullptr, 0) : fallback;
}

// g_ascii_strtod reads "1.5" the same way in every locale.
double env_seconds(const char *name, double fallback) {
  const char *v = g_getenv(name);
  return v != nullptr && *v != '\0' ? g_ascii_strtod(v, nullptr) : fallback;
}

}  // namespace reliability
