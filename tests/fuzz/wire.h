// SPDX-License-Identifier: MIT
// Fuzzer bytes as the values a D-Bus peer can deliver.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The bytes as the serialised data of a value of type, which need not be in
// normal form (GVariant reads such data with defaults where it is broken).
// Owned.
GVariant *variant_from_bytes(const GVariantType *type, const uint8_t *data, std::size_t size);

// What a peer receives when body (a tuple) is sent as a message body: the
// body written into a message and parsed back by GDBus, in normal form and
// tree form as replies come. Null when no message can carry it (a maybe
// type, a nesting or size beyond D-Bus's limits). Owned.
GVariant *as_delivered(GVariant *body);

}  // namespace fuzz
