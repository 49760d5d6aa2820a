// SPDX-License-Identifier: MIT
#include "wire.h"

#include <glib.h>

#include <string>

namespace fuzz {

GVariant *variant_from_input(const GVariantType *type, const uint8_t *data, std::size_t size) {
  // Copies: the fuzzer's buffer is neither aligned nor terminated.
  const std::string text(reinterpret_cast<const char *>(data), size);
  // Text is UTF-8 (the parser's strings raise a critical otherwise), and
  // g_variant_parse's reference is not floating.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    if (GVariant *parsed =
            g_variant_parse(type, text.c_str(), text.c_str() + text.size(), nullptr, nullptr))
      return parsed;
  }
  g_autoptr(GBytes) bytes = g_bytes_new(data, size);
  GVariant *read = g_variant_ref_sink(
      g_variant_new_from_bytes(type != nullptr ? type : G_VARIANT_TYPE_VARIANT, bytes, FALSE));
  if (type != nullptr) return read;
  // GLib 2.74 gives a floating "()" for a value nested too deep to read.
  GVariant *inner = g_variant_take_ref(g_variant_get_variant(read));
  g_variant_unref(read);
  return inner;
}

}  // namespace fuzz
