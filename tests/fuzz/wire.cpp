// SPDX-License-Identifier: MIT
#include "wire.h"

#include <gio/gio.h>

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

GVariant *as_delivered(GVariant *body) {
  // A body's type must be a D-Bus signature (no maybe type, ...) for a
  // message to take it at all.
  if (!g_variant_is_signature(g_variant_get_type_string(body))) return nullptr;
  g_autoptr(GDBusMessage) out = g_dbus_message_new_signal("/", "org.example.Fuzz", "Body");
  g_dbus_message_set_body(out, body);
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  g_autofree guchar *blob =
      g_dbus_message_to_blob(out, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
  if (blob == nullptr) return nullptr;
  g_autoptr(GDBusMessage) in =
      g_dbus_message_new_from_blob(blob, size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
  if (in == nullptr) return nullptr;
  GVariant *delivered = g_dbus_message_get_body(in);
  return delivered != nullptr ? g_variant_ref(delivered) : nullptr;
}

}  // namespace fuzz
