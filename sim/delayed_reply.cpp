// SPDX-License-Identifier: MIT
// Sending the answers: at once, or by a timer in the sim thread so that other
// calls go on being answered meanwhile.
#include "services_state.h"

namespace sim {

void services::state::drop_held_properties() {
  if (props_held.empty()) return;
  note("casd: %zu held Properties calls dropped unanswered", props_held.size());
  props_held.clear();
}

void services::state::drop_delayed(which id) {
  std::size_t n = 0;
  for (auto it = delayed_replies.begin(); it != delayed_replies.end();) {
    if (it->second->id != id) {
      ++it;
      continue;
    }
    it = delayed_replies.erase(it);
    ++n;
  }
  if (n) note("%s: %zu delayed replies dropped unsent", short_name(id), n);
}

void services::state::drop_all_delayed() {
  drop_delayed(which::casd);
  drop_delayed(which::io2d);
}

void services::state::answer_after(which id, unsigned delay_ms, invocation_ptr inv, answer a) {
  if (delay_ms == 0) {
    send(id, std::move(inv), a);
    return;
  }
  auto d = std::make_unique<delayed>(
      delayed{this, id, std::move(inv), std::move(a), source_ptr(g_timeout_source_new(delay_ms))});
  // A timer, not a wait: other calls go on being answered meanwhile.
  g_source_set_callback(d->timer.get(), send_delayed, d.get(), nullptr);
  g_source_attach(d->timer.get(), ctx);
  delayed *key = d.get();
  delayed_replies.emplace(key, std::move(d));
}

gboolean services::state::send_delayed(gpointer data) noexcept {
  auto *d = static_cast<delayed *>(data);
  state *st = d->st;
  auto it = st->delayed_replies.find(d);
  std::unique_ptr<delayed> owned = std::move(it->second);
  st->delayed_replies.erase(it);
  st->send(owned->id, std::move(owned->invocation), owned->what);
  // Destroying the timer that is dispatching us is allowed; GLib keeps it
  // alive until we return.
  return G_SOURCE_REMOVE;
}

// Replies are sent as messages of our own: GDBus would check a returned
// value against the XML and refuse the wrong-type replies.
void services::state::send(which id, invocation_ptr inv, const answer &a) {
  const char *method = a.method;
  if (a.mode == reply_mode::error) {
    g_dbus_method_invocation_return_dbus_error(inv.release(), a.error_name, a.message.c_str());
    note("%s: %s answered with error %s", short_name(id), method, a.error_name);
    return;
  }
  if (send_body(inv.get(), a.body.get()))
    note("%s: %s answered with %s", short_name(id), method,
         g_variant_get_type_string(a.body.get()));
}

bool services::state::send_body(GDBusMethodInvocation *inv, GVariant *body) {
  GDBusMessage *call = g_dbus_method_invocation_get_message(inv);
  if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return false;
  g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_body(reply, body);
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(inv), reply,
                                      G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
    note("reply not sent: %s", error->message);
    return false;
  }
  return true;
}

}  // namespace sim
