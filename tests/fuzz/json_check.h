// SPDX-License-Identifier: MIT
// A strict check of JSON text (RFC 8259): what any JSON reader must take.
#pragma once

#include <string_view>

namespace fuzz {

// True when text is one JSON value with nothing but whitespace around it,
// UTF-8 throughout, and every number finite in the grammar's own form.
bool is_strict_json(std::string_view text);

}  // namespace fuzz
