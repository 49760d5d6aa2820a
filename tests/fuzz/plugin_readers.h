// SPDX-License-Identifier: MIT
// The plugin's readers of service replies, reached from a fuzz target.
//
// The readers are internal to the plugin's one source file, so the target
// compiles that file itself and calls them here, by the plugin's own names.
// Every name of the plugin that a target uses is in this file, and nowhere
// else under tests/fuzz.
#pragma once

#include "../../src/casing.cpp"  // NOLINT(bugprone-suspicious-include): see above

#include <atomic>

namespace fuzz_plugin {

// casd's reader of a GetDetectorStates reply, for a cached count: the proxy
// stands in for casd's while the call runs. The plugin's result (count, -1
// or -2) with *values filled on success.
inline int read_detectors(GDBusProxy *proxy, int count, casing_value **values) {
  {
    link_lock hold(casd.lock);
    casd_link.proxy = static_cast<GDBusProxy *>(g_object_ref(proxy));
  }
  const int result = casd_read_detectors(count, values, -1);
  casd_proxy_drop();
  return result;
}

// io2d's reader of a GetPortProps reply on the port path of slot 5: the
// casing ports as records, or count when there are none.
inline int read_ports(GDBusProxy *proxy, int count, casing_value **values) {
  {
    link_lock hold(io2d.lock);
    io2d_link.proxy = static_cast<GDBusProxy *>(g_object_ref(proxy));
  }
  const int result = casing_values_from_ports(count, values, -1);
  io2d_proxy_drop();
  return result;
}

// The property reload's reader of a GetAll reply on a proxy whose cache
// lacks NumDetectors, as casd's proxy after a construction whose GetAll
// failed: the reload's own completion handler gets the reply of a call made
// here on the proxy's connection, and then the count is read from the cache
// as the slots read it (-1: none).
inline int reload_and_read_count(GDBusProxy *proxy) {
  property_reload *reload;
  {
    link_lock hold(casd.lock);
    casd_link.proxy = static_cast<GDBusProxy *>(g_object_ref(proxy));
    reload = reload_start_if_needed(casd);
  }
  if (reload == nullptr) std::abort();  // the cache held the count already
  struct pending {
    property_reload *reload;
    bool done;
  } call = {reload, false};
  g_dbus_connection_call(
      g_dbus_proxy_get_connection(proxy), nullptr, g_dbus_proxy_get_object_path(proxy),
      contract::properties_interface, "GetAll",
      g_variant_new("(s)", g_dbus_proxy_get_interface_name(proxy)), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) noexcept {
        auto *p = static_cast<pending *>(data);
        reload_done(source, result, p->reload);  // takes the call's reference
        p->done = true;
      },
      &call);
  while (!call.done) g_main_context_iteration(nullptr, TRUE);
  const int count = casd_locked_nr_of_detectors();
  // Also stops a retry that a failed reply left waiting.
  casd_proxy_drop();
  return count;
}

}  // namespace fuzz_plugin
