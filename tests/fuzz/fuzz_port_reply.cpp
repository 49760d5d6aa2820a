// SPDX-License-Identifier: MIT
// io2d's GetPortProps reply, read as the plugin reads it for slot 5's port
// path (the same reader counts the ports for slots 2 and 3).
//
// Input: the reply of type "(ia(sibbbba(sb)))" as text or data (wire.h).
// The reply reaches the plugin through GDBus from a peer, as a service's
// does.
#include <vector>

#include "message_body.h"
#include "peer.h"
#include "plugin_readers.h"
#include "wire.h"

namespace {

// A casing port: one of its true labels begins with the casing prefix.
bool is_casing_port(GVariant *port) {
  g_autoptr(GVariant) labels = g_variant_get_child_value(port, 6);
  GVariantIter iter;
  g_variant_iter_init(&iter, labels);
  const char *text = nullptr;
  gboolean value = FALSE;
  while (g_variant_iter_next(&iter, "(&sb)", &text, &value))
    if (value && g_str_has_prefix(text, velk::contract::casing_label_prefix)) return true;
  return false;
}

struct expected_port {
  const char *name;  // borrowed from the reply
  bool flag;
};

// The casing ports of the reply, in reply order.
std::vector<expected_port> casing_ports(GVariant *reply) {
  g_autoptr(GVariant) ports = g_variant_get_child_value(reply, 1);
  std::vector<expected_port> out;
  const gsize all = g_variant_n_children(ports);
  for (gsize i = 0; i < all; ++i) {
    g_autoptr(GVariant) port = g_variant_get_child_value(ports, i);
    if (!is_casing_port(port)) continue;
    const char *name = nullptr;
    gboolean flag = FALSE;
    g_variant_get_child(port, 0, "&s", &name);
    g_variant_get_child(port, 2, "b", &flag);
    out.push_back({name, flag != FALSE});
  }
  return out;
}

// The records are the casing ports (state is the negated flag); they are
// freed as a host frees them.
void check_and_free(const std::vector<expected_port> &expected, casing_value *records, int n) {
  if (static_cast<std::size_t>(n) != expected.size()) __builtin_trap();
  for (int i = 0; i < n; ++i) {
    const casing_value &r = records[i];
    const expected_port &e = expected[static_cast<std::size_t>(i)];
    // The plugin fills every record of its block; the analyzer cannot tie
    // the port list's length to the loop that fills it.
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
    if (r.index != i + 1 || r.name == nullptr || strcmp(r.name, e.name) != 0 || r.state == e.flag)
      __builtin_trap();
    free(r.name);
  }
  free(records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_autoptr(GVariant) raw = fuzz::variant_from_input(
      G_VARIANT_TYPE(velk::contract::get_port_props_reply_type), data, size);
  g_autoptr(GVariant) reply = vtest::as_delivered(raw);
  if (reply == nullptr) return 0;

  static GDBusProxy *const proxy =
      fuzz::peer_proxy(velk::contract::io2d.object_path, velk::contract::io2d.interface_name);
  fuzz::peer_set_reply(reply);
  // The count carried from casd's side when the port path starts: casd's
  // failure, which a casing port replaces.
  constexpr int carried = -1;
  casing_value *records = nullptr;
  const int result = fuzz_plugin::read_ports(proxy, carried, &records);
  fuzz::peer_set_reply(nullptr);

  const std::vector<expected_port> expected = casing_ports(reply);
  if (result == carried) {
    if (records != nullptr || !expected.empty()) __builtin_trap();
  } else if (result <= 0) {
    __builtin_trap();
  } else {
    check_and_free(expected, records, result);
  }
  return 0;
}
