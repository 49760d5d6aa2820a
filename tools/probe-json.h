// SPDX-License-Identifier: MIT
// The probe's JSON: members appended to the object being built, one call
// each.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>

namespace probe {

// Member key with a string value, made valid UTF-8; null when value is.
void json_append(JsonBuilder *b, const char *key, const char *value);
void json_append_int(JsonBuilder *b, const char *key, int64_t value);
void json_append_bool(JsonBuilder *b, const char *key, bool value);

// The document b has built, pretty-printed.
char *json_text(JsonBuilder *b);

}  // namespace probe
