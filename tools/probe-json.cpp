// SPDX-License-Identifier: MIT
#include "probe-json.h"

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

char *json_text(JsonBuilder *b) {
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_pretty(gen, TRUE);
  json_generator_set_root(gen, root);
  return json_generator_to_data(gen, nullptr);
}

}  // namespace probe
