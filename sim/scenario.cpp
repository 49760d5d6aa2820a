// SPDX-License-Identifier: MIT
// The pieces of a scenario, parsed and printed back.
#include "scenario.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace casing_sim {
namespace {

// Turns option, key file and command text into the pieces of a scenario, and those pieces back
// into text. A parser works in locals and assigns its output once the text has passed, so a
// returned problem leaves the caller's data intact. Detectors, labels and ports all go through
// parse_pair, which relies on parse_bool and check_utf8. Count text is parsed as a GVariant and
// then passes check_carried, which looks at the value's own signature first and at the variants
// inside it second. One table of mode names serves both directions, so what is printed can be read
// back.
const std::pair<const char *, sim::reply_mode> mode_names[] = {
    {"normal", sim::reply_mode::normal},
    {"error", sim::reply_mode::error},
    {"wrong-type", sim::reply_mode::wrong_type},
    {"hang", sim::reply_mode::hang},
};

// What one D-Bus message can carry, as dbus-daemon enforces it.
constexpr std::size_t max_signature_length = 255;
constexpr int max_nested_arrays = 32;
constexpr int max_nested_tuples = 32;  // dict entries count as tuples
constexpr int max_depth = 64;          // containers of every kind, variants too
// NumDetectors stands in GetAll's reply and PropertiesChanged at a{sv}'s
// value: inside an array, a dict entry and a variant.
constexpr int property_depth = 3;

// Within one signature: the rules of its grammar and its nesting.
problem check_type(const GVariantType *t, bool array_element, int arrays, int tuples) {
  // Tested first because a maybe is neither array nor tuple: it would otherwise reach the
  // plain-type return below and be accepted.
  if (g_variant_type_is_maybe(t)) return "a maybe";
  if (g_variant_type_is_array(t)) {
    // arrays counts those already around t, so the 32nd nested array arrives with 31 and passes,
    // and the 33rd arrives with 32 and is refused.
    if (arrays == max_nested_arrays) return "more than 32 nested arrays";
    // Only this call sets array_element, so a dict entry passes directly under an array and
    // nowhere else.
    return check_type(g_variant_type_element(t), true, arrays + 1, tuples);
  }
  const bool entry = g_variant_type_is_dict_entry(t);
  if (entry && !array_element) return "a dict entry outside an array";
  // Basic types end here, and so does a variant: its content has a signature of its own, which
  // check_value looks at.
  if (!entry && !g_variant_type_is_tuple(t)) return {};
  if (g_variant_type_n_items(t) == 0) return "an empty tuple";
  if (tuples == max_nested_tuples) return "more than 32 nested tuples";
  // The array count is handed on unchanged, so arrays add up through tuples: a(a(ai)) counts as
  // three arrays and two tuples.
  for (const GVariantType *item = g_variant_type_first(t); item; item = g_variant_type_next(item))
    if (auto p = check_type(item, false, arrays, tuples + 1); !p.empty()) return p;
  return {};
}

problem check_signature(GVariant *v) {
  if (std::strlen(g_variant_get_type_string(v)) > max_signature_length)
    return "a signature longer than 255 characters";
  return check_type(g_variant_get_type(v), false, 0, 0);
}

// Across signatures: each variant's value has one of its own, and every
// container counts towards the depth. depth: the containers around v.
problem check_value(GVariant *v, int depth) {
  if (!g_variant_is_container(v)) return {};
  // v would be the 65th container. Starting from property_depth, which is 3, a value may nest 61
  // containers of its own; the 62nd arrives here with depth 64.
  if (depth == max_depth) return "more than 64 containers deep";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    // The inner value is checked as a new signature with array and tuple counts back at zero,
    // while the container depth carries on.
    g_autoptr(GVariant) inner = g_variant_get_variant(v);
    if (auto p = check_signature(inner); !p.empty()) return p;
    return check_value(inner, depth + 1);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, v);
  // Visits each child, not just the first, because two variants in one array may hold different
  // types. Each child comes with a reference that owned releases, on the early return too.
  while (GVariant *child = g_variant_iter_next_value(&iter)) {
    g_autoptr(GVariant) owned = child;
    if (auto p = check_value(owned, depth + 1); !p.empty()) return p;
  }
  return {};
}

// The backslash is in the set because it starts an escape: left bare, a name holding the four
// characters \x41 would read back as A. Bytes of multibyte UTF-8 characters are not ASCII controls
// and stay as they are.
bool is_escaped(char c) {
  return c == '\\' || c == '[' || c == ']' || g_ascii_iscntrl(c);
}

}  // namespace

const char *mode_text(sim::reply_mode m) {
  for (const auto &[name, mode] : mode_names)
    if (mode == m) return name;
  return "?";
}

problem parse_bool(const std::string &text, bool &out) {
  if (text == "true" || text == "1") {
    out = true;
    return {};
  }
  if (text == "false" || text == "0") {
    out = false;
    return {};
  }
  return "'" + text + "' is not a boolean (true or false)";
}

// The message spells the modes out by hand, so a mode added to mode_names has to be added there as
// well.
problem parse_mode(const std::string &text, sim::reply_mode &out) {
  for (const auto &[name, mode] : mode_names) {
    if (text == name) {
      out = mode;
      return {};
    }
  }
  return "'" + text + "' is not a mode (normal, error, wrong-type, hang)";
}

problem parse_int(const std::string &text, gint64 min, gint64 max, gint64 &out) {
  g_autoptr(GError) error = nullptr;
  // GLib refuses empty text, surrounding blanks, trailing characters and numbers outside min to
  // max, both ends included, and sets error each time.
  if (!g_ascii_string_to_signed(text.c_str(), 10, min, max, &out, &error))
    return "'" + text + "': " + error->message;
  return {};
}

problem parse_delay(const std::string &text, unsigned &out) {
  gint64 v = 0;
  if (auto p = parse_int(text, 0, max_delay_ms, v); !p.empty()) return "delay " + p;
  // Cannot lose anything: parse_int has already held v between 0 and max_delay_ms.
  out = static_cast<unsigned>(v);
  return {};
}

problem parse_count(const std::string &text, count_conf &out) {
  if (text == "follow") {
    out = {sim::num_detectors::kind::follow_detectors, 0, nullptr};
    return {};
  }
  if (text == "none") {
    out = {sim::num_detectors::kind::absent, 0, nullptr};
    return {};
  }
  g_autoptr(GError) error = nullptr;
  GVariant *v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (!v)
    return "'" + text + "' is not follow, none, an int32 or a GVariant value (" + error->message +
           ")";
  variant_ptr value(v);  // g_variant_parse gives a reference of our own, not a floating one
  if (auto p = check_carried(value.get()); !p.empty())
    return "'" + text + "' cannot go on the bus: its type " + g_variant_get_type_string(v) +
           " holds " + p;
  // A bare number such as 3 parses as an int32 and is kept as a plain value; "uint32 3" keeps its
  // type by staying a GVariant in other.
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
    out = {sim::num_detectors::kind::value, g_variant_get_int32(value.get()), nullptr};
  else
    out = {sim::num_detectors::kind::other_type, 0, std::move(value)};
  return {};
}

// Leaves out check_carried on purpose of the question asked: "()" is count text here, though
// parse_count refuses it as an empty tuple.
bool is_count_text(const std::string &text) {
  if (text == "follow" || text == "none") return true;
  g_autoptr(GVariant) v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr);
  return v != nullptr;
}

problem check_carried(GVariant *value) {
  if (auto p = check_signature(value); !p.empty()) return p;
  return check_value(value, property_depth);
}

std::string count_text(const count_conf &c) {
  switch (c.what) {
    case sim::num_detectors::kind::follow_detectors:
      return "follow";
    case sim::num_detectors::kind::absent:
      return "none";
    case sim::num_detectors::kind::value:
      return std::to_string(c.value);
    case sim::num_detectors::kind::other_type: {
      // Printed with type annotations, since a bare 3 for a uint32 would come back from
      // parse_count as an int32. other must be set for this kind.
      g_autofree char *text = g_variant_print(c.other.get(), TRUE);
      return text;
    }
  }
  return "?";
}

problem check_utf8(const std::string &text) {
  // The explicit length makes an embedded NUL fail too. The message shows the text through
  // g_strescape, which turns the offending bytes into ASCII escapes.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
  g_autofree char *shown = g_strescape(text.c_str(), nullptr);
  return "'" + std::string(shown) + "' is not valid UTF-8";
}

std::string name_text(const std::string &name) {
  std::string out;
  for (const char c : name) {
    if (!is_escaped(c)) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      // Exactly a backslash, an x, two digits and the terminator. "a[1]" becomes a\x5b1\x5d.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

problem parse_name_text(const std::string &text, std::string &out) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      name += text[i];
      continue;
    }
    // compare and substr stop at the end of the text, so a lone backslash in last place is simply
    // a short, refused escape.
    if (text.compare(i, 2, "\\\\") == 0) {
      name += '\\';
      ++i;
      continue;
    }
    // "\xHH": an ASCII character but NUL.
    const bool hex = text.compare(i, 2, "\\x") == 0;
    const std::string escape = text.substr(i, hex ? 4 : 2);
    // Zero stands for any malformed escape as well as for \x00, so one range test below refuses
    // them all. For \x5b the sum is 5 * 16 + 11 = 91, a "[".
    const int byte =
        hex && escape.size() == 4 && g_ascii_isxdigit(escape[2]) && g_ascii_isxdigit(escape[3])
            ? g_ascii_xdigit_value(escape[2]) * 16 + g_ascii_xdigit_value(escape[3])
            : 0;
    if (byte < 1 || byte > 0x7f)
      return "'" + escape + "' is not an escape of a name (\\\\, or \\x01 to \\x7f)";
    name += static_cast<char>(byte);
    // The loop's own increment adds the fourth character of the escape.
    i += 3;
  }
  out = std::move(name);
  return {};
}

problem parse_pair(const std::string &item, std::string &text, bool &value) {
  if (auto p = check_utf8(item); !p.empty()) return p;
  const auto colon = item.rfind(':');
  // "a:b:true" gives the text "a:b" and true; ":true" is refused because its text would be empty.
  if (colon == std::string::npos || colon == 0)
    return "'" + item + "' is not NAME:BOOL (e.g. casing:true)";
  std::string name = item.substr(0, colon);
  bool v = false;
  if (auto p = parse_bool(item.substr(colon + 1), v); !p.empty()) return p;
  text = std::move(name);
  value = v;
  return {};
}

problem parse_labels(const std::vector<std::string> &items, std::vector<sim::label> &out) {
  std::vector<sim::label> labels;
  for (const auto &item : items) {
    sim::label l;
    if (auto p = parse_pair(item, l.text, l.value); !p.empty()) return "label " + p;
    labels.push_back(std::move(l));
  }
  out = std::move(labels);
  return {};
}

// The name is taken literally here: unlike a scenario file's group name, it goes through no
// unescaping.
problem parse_detector_option(const std::string &option_text, sim::detector &out) {
  sim::detector d;
  if (auto p = parse_pair(option_text, d.name, d.value); !p.empty()) return p;
  out = std::move(d);
  return {};
}

problem parse_port_option(const std::string &option_text, sim::port &out) {
  g_auto(GStrv) parts = g_strsplit(option_text.c_str(), ",", -1);
  // g_strsplit gives an empty vector for empty text, so parts[0] is null and must not reach the
  // string below.
  if (!parts[0]) return std::string("empty (the form is ") + port_option_form + ")";
  sim::port port;
  const std::string head = parts[0];
  // Tested ahead of parse_pair, which would refuse the same text but describe the wrong form.
  if (const auto colon = head.rfind(':'); colon == std::string::npos || colon == 0)
    return "'" + head + "' is not " + port_option_form + " (e.g. DI1:false,casing:true)";
  if (auto p = parse_pair(head, port.name, port.flag); !p.empty()) return p;
  // The range starts after the head and is empty when there is no comma. A trailing comma yields
  // an empty item, which parse_pair refuses.
  if (auto p = parse_labels({parts + 1, parts + g_strv_length(parts)}, port.labels); !p.empty())
    return p;
  out = std::move(port);
  return {};
}

std::string pair_text(const std::string &text, bool value) {
  return text + (value ? ":true" : ":false");
}

// Gives for example "DI1 false casing:true". The name is escaped but label texts are not, and
// number and b2 to b4 are not shown.
std::string port_text(const sim::port &p) {
  std::string s = name_text(p.name) + (p.flag ? " true" : " false");
  for (const auto &l : p.labels) s += " " + pair_text(l.text, l.value);
  return s;
}

}  // namespace casing_sim
