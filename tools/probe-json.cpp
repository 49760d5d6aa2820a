// SPDX-License-Identifier: MIT
#include "probe-json.h"

#include <cmath>

#include "probe-text.h"

namespace probe {

void json_append(JsonBuilder *b, const char *key, const char *value) {
  json_builder_set_member_name(b, key);
  if (!value) {
    json_builder_add_null_value(b);
    return;
  }
  g_autofree char *valid = g_utf8_make_valid(value, -1);
  json_builder_add_string_value(b, valid);
}

void json_append_int(JsonBuilder *b, const char *key, int64_t value) {
  json_builder_set_member_name(b, key);
  json_builder_add_int_value(b, value);
}

void json_append_bool(JsonBuilder *b, const char *key, bool value) {
  json_builder_set_member_name(b, key);
  json_builder_add_boolean_value(b, value);
}

// ------------------------------------------------------------------ any GVariant

namespace {

// The integers a double holds exactly, all of them.
constexpr int64_t exact_limit = int64_t{1} << 53;

void add_string(JsonBuilder *b, const char *text) {
  g_autofree char *valid = g_utf8_make_valid(text, -1);
  json_builder_add_string_value(b, valid);
}

void add_signed(JsonBuilder *b, int64_t n) {
  if (n >= -exact_limit && n <= exact_limit) {
    json_builder_add_int_value(b, n);
    return;
  }
  g_autofree char *digits = g_strdup_printf("%" G_GINT64_FORMAT, n);
  json_builder_add_string_value(b, digits);
}

void add_unsigned(JsonBuilder *b, uint64_t n) {
  if (n <= static_cast<uint64_t>(exact_limit)) {
    json_builder_add_int_value(b, static_cast<int64_t>(n));
    return;
  }
  g_autofree char *digits = g_strdup_printf("%" G_GUINT64_FORMAT, n);
  json_builder_add_string_value(b, digits);
}

void add_double(JsonBuilder *b, double d) {
  if (std::isfinite(d))
    json_builder_add_double_value(b, d);
  else if (std::isnan(d))
    json_builder_add_string_value(b, "nan");
  else
    json_builder_add_string_value(b, d > 0 ? "inf" : "-inf");
}

// Containers: their members in order, as an array.
void add_children(JsonBuilder *b, GVariant *v) {
  json_builder_begin_array(b);
  const gsize n = g_variant_n_children(v);
  for (gsize i = 0; i < n; ++i) {
    g_autoptr(GVariant) child = g_variant_get_child_value(v, i);
    json_append_variant(b, child);
  }
  json_builder_end_array(b);
}

}  // namespace

void json_append_variant(JsonBuilder *b, GVariant *v) {
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN:
      json_builder_add_boolean_value(b, g_variant_get_boolean(v));
      return;
    case G_VARIANT_CLASS_BYTE:
      json_builder_add_int_value(b, g_variant_get_byte(v));
      return;
    case G_VARIANT_CLASS_INT16:
      json_builder_add_int_value(b, g_variant_get_int16(v));
      return;
    case G_VARIANT_CLASS_UINT16:
      json_builder_add_int_value(b, g_variant_get_uint16(v));
      return;
    case G_VARIANT_CLASS_INT32:
      json_builder_add_int_value(b, g_variant_get_int32(v));
      return;
    case G_VARIANT_CLASS_UINT32:
      json_builder_add_int_value(b, g_variant_get_uint32(v));
      return;
    case G_VARIANT_CLASS_HANDLE:
      json_builder_add_int_value(b, g_variant_get_handle(v));
      return;
    case G_VARIANT_CLASS_INT64:
      add_signed(b, g_variant_get_int64(v));
      return;
    case G_VARIANT_CLASS_UINT64:
      add_unsigned(b, g_variant_get_uint64(v));
      return;
    case G_VARIANT_CLASS_DOUBLE:
      add_double(b, g_variant_get_double(v));
      return;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      add_string(b, g_variant_get_string(v, nullptr));
      return;
    case G_VARIANT_CLASS_VARIANT: {
      g_autoptr(GVariant) inner = g_variant_get_variant(v);
      json_builder_begin_object(b);
      json_append(b, "type", g_variant_get_type_string(inner));
      json_builder_set_member_name(b, "value");
      json_append_variant(b, inner);
      json_builder_end_object(b);
      return;
    }
    case G_VARIANT_CLASS_MAYBE:
    case G_VARIANT_CLASS_ARRAY:
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
      add_children(b, v);
      return;
  }
  json_builder_add_null_value(b);  // no other class: GVariant has these
}

// ------------------------------------------------------------------ the text

namespace {

void append_u_escape(GString *out, gunichar c) {
  if (c > 0xffff) {  // as a surrogate pair, as JSON writes it
    c -= 0x10000;
    append_u_escape(out, 0xd800 + (c >> 10));
    append_u_escape(out, 0xdc00 + (c & 0x3ff));
    return;
  }
  g_string_append_printf(out, "\\u%04x", static_cast<unsigned>(c));
}

// Control characters too: json-glib 1.6 writes U+001F as it is, which JSON
// does not allow in a string. A line break is the pretty-printer's own
// (the generator escapes those in strings).
bool escaped(gunichar c) {
  return (c < 0x20 && c != '\n') || (c >= 0x7f && hidden(c));
}

// Outside its strings the text is ASCII without control characters but line
// breaks, so every character escaped is in a string, where a \u escape means
// the same character. Takes text.
char *escape_hidden(char *text) {
  const char *p = text;
  while (*p && !escaped(g_utf8_get_char(p))) p = g_utf8_next_char(p);
  if (!*p) return text;  // the common case: nothing to escape, no copy
  GString *out = g_string_new_len(text, p - text);
  while (*p) {
    const char *next = g_utf8_next_char(p);
    const gunichar c = g_utf8_get_char(p);
    if (escaped(c))
      append_u_escape(out, c);
    else
      g_string_append_len(out, p, next - p);
    p = next;
  }
  g_free(text);
  return g_string_free(out, FALSE);
}

}  // namespace

char *json_text(JsonBuilder *b) {
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_pretty(gen, TRUE);
  json_generator_set_root(gen, root);
  return escape_hidden(json_generator_to_data(gen, nullptr));
}

}  // namespace probe
