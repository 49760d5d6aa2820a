// SPDX-License-Identifier: MIT
#include "message_body.h"

#include <gio/gio.h>

namespace vtest {

GVariant *as_delivered(GVariant *body) {
  // A body's type must be a D-Bus signature (no maybe type, ...) for a
  // message to take it at all.
  if (!g_variant_is_signature(g_variant_get_type_string(body))) return nullptr;
  g_autoptr(GDBusMessage) out = g_dbus_message_new_signal("/", "org.example.Body", "Body");
  g_dbus_message_set_body(out, body);
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  g_autofree guchar *blob =
      g_dbus_message_to_blob(out, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
  if (blob == nullptr) return nullptr;
  g_autoptr(GDBusMessage) in =
      g_dbus_message_new_from_blob(blob, size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
  if (in == nullptr) return nullptr;
  // A message carries no body for an empty tuple.
  GVariant *delivered = g_dbus_message_get_body(in);
  if (delivered == nullptr)
    return g_variant_n_children(body) == 0 ? g_variant_ref_sink(g_variant_new_tuple(nullptr, 0))
                                           : nullptr;
  return g_variant_ref(delivered);
}

}  // namespace vtest
