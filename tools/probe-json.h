// SPDX-License-Identifier: MIT
// The probe's JSON: members appended to the object being built, one call
// each; any GVariant as JSON that says what was sent; and the document as
// text in which no character can hide.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cstdint>

namespace probe {

// Member key with a string value, made valid UTF-8; null when value is.
void json_append(JsonBuilder *b, const char *key, const char *value);
void json_append_int(JsonBuilder *b, const char *key, int64_t value);
void json_append_bool(JsonBuilder *b, const char *key, bool value);

// Adds v as one JSON value where b expects one (after a member name, or in
// an array). Valid JSON for every value of every type, exact where JSON
// readers are:
//   b                      true, false
//   y n q i u h            a number
//   x t                    a number within +-2^53 (exact in a double, as
//                          readers such as jq and JavaScript hold numbers),
//                          else its decimal digits as a string
//   d                      a number when finite, else "nan", "inf", "-inf"
//   s o g                  a string (made valid UTF-8)
//   v                      {"type": SIGNATURE, "value": VALUE}
//   m                      [] for nothing, [VALUE] for just VALUE
//   a (arrays, dicts)      an array of the elements (dicts: of [KEY, VALUE])
//   ( ) { }                an array of the members
// v is read as it is: a value from untrusted serialised data (not in normal
// form) is read as GVariant reads it, with defaults for what it cannot.
void json_append_variant(JsonBuilder *b, GVariant *v);

// The document b has built, pretty-printed, with every character that
// shown() would escape (probe-text.h) written as a \u escape, so that the
// text shows what the strings hold; read back, they are unchanged. Free with
// g_free.
char *json_text(JsonBuilder *b);

}  // namespace probe
