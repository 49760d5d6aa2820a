// SPDX-License-Identifier: MIT
#include "service.h"

#include "contract.h"
#include "kcasd_interfaces_xml.h"
#include "log.h"

namespace kcasd {

namespace contract = velk::contract;

casd_service::casd_service(GDBusConnection *conn, const std::vector<detector> &detectors)
    : conn_(conn), detectors_(detectors) {
  g_autoptr(GError) error = nullptr;
  node_ = g_dbus_node_info_new_for_xml(interfaces_xml, &error);
  GDBusInterfaceInfo *iface =
      node_ ? g_dbus_node_info_lookup_interface(node_, contract::casd.interface_name) : nullptr;
  if (!iface) {
    log(LOG_ERR, "casd's interface description: %s",
        error ? error->message : "no casd interface in it");
    return;
  }
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  registration_ = g_dbus_connection_register_object(conn_, contract::casd.object_path, iface,
                                                    &vtable, this, nullptr, &error);
  if (!registration_) log(LOG_ERR, "cannot register casd's object: %s", error->message);
}

casd_service::~casd_service() {
  if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
  if (node_) g_dbus_node_info_unref(node_);
}

GVariant *casd_service::states(std::string &why) const {
  // Every detector must have been read: a sensor that is gone has no state,
  // and the plugin answers "no data" on an error rather than a guess.
  why.clear();
  for (const auto &d : detectors_) {
    if (d.src->now().set) continue;
    why += (why.empty() ? "no reading from detector " : "; detector ") + d.config.name + ": " +
           d.src->now().why;
  }
  if (!why.empty()) return nullptr;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sb)"));
  for (const auto &d : detectors_) {
    const bool value = *d.src->now().set == d.config.value_when_set;
    g_variant_builder_add(&b, "(sb)", d.config.name.c_str(), value);
  }
  GVariant *array = g_variant_builder_end(&b);
  return g_variant_new_tuple(&array, 1);
}

void casd_service::on_call(GDBusConnection *, const char *, const char *, const char *,
                           const char *method, GVariant *, GDBusMethodInvocation *inv,
                           gpointer self) noexcept {
  // GDBus has checked the interface and the method against the description.
  if (!g_str_equal(method, contract::get_detector_states_method)) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
    return;
  }
  std::string why;
  if (GVariant *reply = static_cast<casd_service *>(self)->states(why))
    g_dbus_method_invocation_return_value(inv, reply);
  else
    g_dbus_method_invocation_return_dbus_error(inv, no_reading_error, why.c_str());
}

GVariant *casd_service::on_get(GDBusConnection *, const char *, const char *, const char *,
                               const char *property, GError **error, gpointer self) noexcept {
  if (!g_str_equal(property, contract::num_detectors_property)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property %s", property);
    return nullptr;
  }
  // The configured detectors, missing ones included: a count that shrank
  // with a lost sensor would shift the other detectors' places.
  const auto n = static_cast<casd_service *>(self)->detectors_.size();
  return g_variant_new_int32(static_cast<int32_t>(n));
}

}  // namespace kcasd
