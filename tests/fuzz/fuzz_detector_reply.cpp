// SPDX-License-Identifier: MIT
// casd's GetDetectorStates reply, read as the plugin reads it for slot 5.
//
// Input: one byte that sets the cached count against the reply's pairs (one
// fewer, as many, one more), then the reply of type "(a(sb))" as text or
// data (wire.h). The reply reaches the plugin through GDBus from a peer, as
// a service's does.
#include "message_body.h"
#include "peer.h"
#include "plugin_readers.h"
#include "wire.h"

namespace {

// The records say what the reply said, pair by pair (state is the
// negated boolean), and are freed as a host frees them.
void check_and_free(GVariant *pairs, casing_value *records, int n) {
  for (int i = 0; i < n; ++i) {
    const char *name = nullptr;
    gboolean value = FALSE;
    g_variant_get_child(pairs, static_cast<gsize>(i), "(&sb)", &name, &value);
    if (records[i].index != i + 1 || records[i].name == nullptr ||
        strcmp(records[i].name, name) != 0 || records[i].state == static_cast<bool>(value))
      __builtin_trap();
    free(records[i].name);
  }
  free(records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int offset = data[0] % 3 - 1;
  g_autoptr(GVariant) raw = fuzz::variant_from_input(
      G_VARIANT_TYPE(velk::contract::get_detector_states_reply_type), data + 1, size - 1);
  g_autoptr(GVariant) reply = vtest::as_delivered(raw);
  if (reply == nullptr) return 0;

  g_autoptr(GVariant) pairs = g_variant_get_child_value(reply, 0);
  const gsize n = g_variant_n_children(pairs);
  // The plugin reads the reply only for a count above zero that fits an int.
  if (n >= static_cast<gsize>(G_MAXINT)) return 0;
  const int count = MAX(1, static_cast<int>(n) + offset);

  static GDBusProxy *const proxy =
      fuzz::peer_proxy(velk::contract::casd.object_path, velk::contract::casd.interface_name);
  fuzz::peer_set_reply(reply);
  casing_value *records = nullptr;
  const int result = fuzz_plugin::read_detectors(proxy, count, &records);
  fuzz::peer_set_reply(nullptr);

  if (result > 0) {
    if (result != count || static_cast<gsize>(count) != n) __builtin_trap();
    check_and_free(pairs, records, result);
  } else if (result != -1 || records != nullptr) {
    __builtin_trap();
  }
  return 0;
}
