// SPDX-License-Identifier: MIT
// Owning and releasing the services' bus names, and the bus's word on it.
#include "services_state.h"

namespace sim {

// The caller builds text before the lock is taken, so mu is held only for the move.
void services::state::set_last_error(std::string text) {
  std::lock_guard lock(mu);
  last_error = std::move(text);
}

// Blocks the calling thread for up to bus_call_timeout_ms. Returns a reply the caller owns, or
// null with error set; a reply of another type than (u) also counts as an error.
GVariant *services::state::bus_call(GDBusConnection *conn, const char *method, GVariant *args,
                                    GError **error) {
  return g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                     G_DBUS_CALL_FLAGS_NONE, bus_call_timeout_ms, nullptr, error);
}

// Calling this again while the name is owned asks the bus nothing and only clears the last error.
void services::state::appear(endpoint &e) {
  if (e.owned) {
    set_last_error({});
    return;
  }
  g_autoptr(GError) error = nullptr;
  // Without the do-not-queue flag the bus would put us in line behind another owner and could hand
  // over the name later, when e.owned still says false.
  g_autoptr(GVariant) reply = bus_call(
      e.conn, "RequestName", g_variant_new("(su)", e.bus_name, name_flag_do_not_queue), &error);
  if (!reply) {
    // The bus's own words, e.g. "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ..."
    std::string text = std::string("cannot own ") + e.bus_name + ": " + error->message;
    note("%s: RequestName %s failed: %s", short_name(e.id), e.bus_name, error->message);
    set_last_error(std::move(text));
    return;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  // An answer that this connection already has the name counts as success, so that e.owned catches
  // up with the bus.
  if (result != request_primary_owner && result != request_already_owner) {
    note("%s: RequestName %s refused (%u: another connection owns it)", short_name(e.id),
         e.bus_name, result);
    set_last_error(std::string("cannot own ") + e.bus_name + ": RequestName answered " +
                   std::to_string(result) + " (the name has another owner)");
    return;
  }
  set_last_error({});
  e.owned = true;
  present_flag(e.id).store(true);
  note("%s: name %s owned", short_name(e.id), e.bus_name);
}

// The error is cleared before the owned check, so releasing a name we do not have reports success
// instead of an earlier failure.
void services::state::vanish(endpoint &e) {
  set_last_error({});
  if (!e.owned) return;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      bus_call(e.conn, "ReleaseName", g_variant_new("(s)", e.bus_name), &error);
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (!reply) {
    note("%s: ReleaseName %s failed: %s", short_name(e.id), e.bus_name, error->message);
    set_last_error(std::string("cannot release ") + e.bus_name + ": " + error->message);
  } else if (result != release_released) {
    // Only noted, not set as an error: the bus says the name was not ours to release, so the
    // wanted state holds anyway.
    note("%s: ReleaseName %s answered %u", short_name(e.id), e.bus_name, result);
  } else {
    note("%s: name %s released", short_name(e.id), e.bus_name);
  }
  // Given up either way: the bus no longer routes the name to us, or is gone.
  e.owned = false;
  present_flag(e.id).store(false);
  // Calls still waiting for an answer go with the name. Dropping the delayed replies also destroys
  // their timers, so none fires after this. Only casd has held Properties calls; io2d answers its
  // own at once.
  drop_held(e);
  if (e.id == which::casd) drop_held_properties();
  drop_delayed(e.id);
}

}  // namespace sim
