// SPDX-License-Identifier: MIT
// Fuzzer bytes as the values a D-Bus peer can deliver.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The input as a value of type (null: of any type): GVariant text, such as
// "(0, [('casing0', 7, false, false, false, false, [('casing', true)])])",
// when it parses as one, else the serialised data of one (for any type, of
// a "v"), which need not be in normal form (GVariant reads such data with
// defaults where it is broken). Text lets the fuzzer grow a string or an
// array in place; in data that shifts every offset after it. Owned.
GVariant *variant_from_input(const GVariantType *type, const uint8_t *data, std::size_t size);

}  // namespace fuzz
