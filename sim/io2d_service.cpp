// SPDX-License-Identifier: MIT
// io2d: its ports.
#include "services_state.h"

namespace sim {

// Builds the whole reply body up front, a tuple of leading_int and the port array, and keeps it in
// io2d.body. The builder is opened with its full type, so an empty vector still yields a correctly
// typed empty array.
void services::state::set_ports(std::vector<port> ports, int32_t leading_int) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sibbbba(sb))"));
  for (const auto &p : ports) {
    // A fresh builder for each port, since g_variant_builder_end below uses it up; a port without
    // labels gets an empty a(sb).
    GVariantBuilder labels;
    g_variant_builder_init(&labels, G_VARIANT_TYPE("a(sb)"));
    for (const auto &l : p.labels) {
      GVariant *pair[] = {g_variant_new_string(l.text.c_str()), g_variant_new_boolean(l.value)};
      g_variant_builder_add_value(&labels, g_variant_new_tuple(pair, 2));
    }
    // The order and types must follow (sibbbba(sb)), or GLib rejects the tuple when it is added to
    // b.
    GVariant *fields[] = {g_variant_new_string(p.name.c_str()), g_variant_new_int32(p.number),
                          g_variant_new_boolean(p.flag),        g_variant_new_boolean(p.b2),
                          g_variant_new_boolean(p.b3),          g_variant_new_boolean(p.b4),
                          g_variant_builder_end(&labels)};
    g_variant_builder_add_value(&b, g_variant_new_tuple(fields, G_N_ELEMENTS(fields)));
  }
  GVariant *body[] = {g_variant_new_int32(leading_int), g_variant_builder_end(&b)};
  io2d.body = take(g_variant_new_tuple(body, 2));
  note("io2d: %s set (leading %d)", how_many(ports.size(), "port").c_str(), leading_int);
}

// io2d publishes no properties: GetAll is an empty set, Get an error.
void services::state::on_io2d_properties(const char *sender, const char *method,
                                         invocation_ptr inv) {
  note("io2d: Properties.%s from %s", method, sender);
  if (g_str_equal(method, "GetAll")) {
    // The @a{sv} annotation is needed because an empty dictionary has no entry to infer a type
    // from.
    variant_ptr body = take(g_variant_new_parsed("(@a{sv} {},)"));
    send_body(inv.get(), body.get());
    return;
  }
  // GDBus takes over the invocation here, hence release(), whereas send_body above only borrows
  // it.
  g_dbus_method_invocation_return_dbus_error(
      inv.release(), "org.freedesktop.DBus.Error.InvalidArgs", "No such property");
}

}  // namespace sim
