// SPDX-License-Identifier: MIT
// casd's GetAll reply as the property reload reads it into the proxy's
// cache, and NumDetectors read from there as the slots read it.
//
// Input: the reply of type "(a{sv})" as text or data (wire.h); the values
// inside are of any type. The reply reaches the plugin through GDBus from a
// peer.
#include "message_body.h"
#include "peer.h"
#include "plugin_readers.h"
#include "wire.h"

namespace {

// What the slots must read from the reply: the last NumDetectors of type
// int32 (GIO's cache keeps the last of a name), or -1 when it has none, or
// one of another type.
int expected_count(GVariant *reply) {
  g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const char *name = nullptr;
  GVariant *value = nullptr;
  int count = -1;
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
    if (strcmp(name, velk::contract::num_detectors_property) == 0)
      count = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value) : -1;
    g_variant_unref(value);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_autoptr(GVariant) raw = fuzz::variant_from_input(G_VARIANT_TYPE("(a{sv})"), data, size);
  g_autoptr(GVariant) reply = vtest::as_delivered(raw);
  if (reply == nullptr) return 0;

  // A fresh proxy each time: the reload fills its cache.
  g_autoptr(GDBusProxy) proxy =
      fuzz::peer_proxy(velk::contract::casd.object_path, velk::contract::casd.interface_name);
  fuzz::peer_set_reply(reply);
  const int count = fuzz_plugin::reload_and_read_count(proxy);
  fuzz::peer_set_reply(nullptr);
  if (count != expected_count(reply)) __builtin_trap();
  return 0;
}
