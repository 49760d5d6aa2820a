// SPDX-License-Identifier: MIT
#include "peer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fuzz {
namespace {

// Answers D-Bus calls inside the process from one shared reply body. On first use connect_pair
// joins two GDBus connections by a socket pair and installs answer as a filter on the service's
// end, while peer_proxy builds proxies on the other. peer_set_reply swaps the body under this
// mutex, because answer reads it in GDBus's worker thread. A body must be set before the call that
// is to receive it, and it serves later calls until replaced.
std::mutex reply_mutex;
// An owned reference, or null, for which answer sends an error.
GVariant *reply_body = nullptr;  // guarded by reply_mutex
// The service's end, which lives as long as the process.
GDBusConnection *service_connection = nullptr;

[[noreturn]] void die(const char *what, const GError *error) {
  std::fprintf(stderr, "fuzz peer: %s: %s\n", what, error != nullptr ? error->message : "failed");
  std::abort();
}

// The peer's end, in GDBus's worker thread: answers every method call at
// once and consumes it, so no main context of ours needs to run.
GDBusMessage *answer(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                     gpointer) noexcept {
  // A filter also sees outgoing messages, its own replies among them; these must be handed back or
  // they would never be sent.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  // The filter owns the message it is given, so this frees it on return, and the null returned at
  // the end tells GDBus it was consumed.
  g_autoptr(GDBusMessage) call = message;
  g_autoptr(GDBusMessage) reply = nullptr;
  {
    // The reply takes its own reference to the body, so the lock can be released before sending
    // even if peer_set_reply then drops the old one.
    std::lock_guard<std::mutex> hold(reply_mutex);
    if (reply_body != nullptr) {
      reply = g_dbus_message_new_method_reply(call);
      g_dbus_message_set_body(reply, reply_body);
    }
  }
  if (reply == nullptr)
    reply = g_dbus_message_new_method_error_literal(call, "org.example.Fuzz.Error", "no reply set");
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                      &error)) {
    // A body no message can carry would leave the caller waiting.
    g_autoptr(GDBusMessage) refused =
        g_dbus_message_new_method_error_literal(call, "org.example.Fuzz.Error", error->message);
    g_dbus_connection_send_message(connection, refused, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
  }
  return nullptr;
}

GIOStream *socket_stream(int fd) {
  g_autoptr(GError) error = nullptr;
  // On success the socket owns fd and closes it. The connection made from it keeps its own
  // reference, so dropping this one is harmless.
  g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, &error);
  if (socket == nullptr) die("socket", error);
  return G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
}

GDBusConnection *connect_pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair", nullptr);
  g_autoptr(GIOStream) service_end = socket_stream(fds[0]);
  g_autoptr(GIOStream) plugin_end = socket_stream(fds[1]);

  // Both ends authenticate at once: the service's in a thread of its own.
  GDBusConnection *service = nullptr;
  std::thread service_side([&] {
    g_autoptr(GError) error = nullptr;
    g_autofree char *guid = g_dbus_generate_guid();
    // Returns only once the handshake is done, which needs the other end to answer; both
    // constructors in one thread would wait forever.
    service = g_dbus_connection_new_sync(
        service_end, guid,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                          G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
        nullptr, nullptr, &error);
    if (service == nullptr) die("service end", error);
  });
  g_autoptr(GError) error = nullptr;
  GDBusConnection *plugin = g_dbus_connection_new_sync(
      plugin_end, nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
  // Joined before service is read, so that the thread's write to it is complete and visible here.
  service_side.join();
  if (plugin == nullptr) die("plugin end", error);
  service_connection = service;
  g_dbus_connection_add_filter(service, answer, nullptr, nullptr);
  // Processing was delayed until now so that the filter is in place before the first call can
  // arrive.
  g_dbus_connection_start_message_processing(service);
  return plugin;
}

}  // namespace

GDBusConnection *peer_connection() {
  // Initialised once even if several threads arrive together, and kept until the process ends.
  static GDBusConnection *const plugin = connect_pair();
  return plugin;
}

void peer_set_reply(GVariant *body) {
  // Referenced before the old body is dropped, so setting the body already held is fine.
  GVariant *next = body != nullptr ? g_variant_ref(body) : nullptr;
  GVariant *old;
  {
    std::lock_guard<std::mutex> hold(reply_mutex);
    old = reply_body;
    reply_body = next;
  }
  if (old != nullptr) g_variant_unref(old);
}

GDBusProxy *peer_proxy(const char *object_path, const char *interface_name) {
  g_autoptr(GError) error = nullptr;
  // With property loading off, construction sends no GetAll, so it does not depend on the reply
  // set at the time.
  GDBusProxy *proxy =
      g_dbus_proxy_new_sync(peer_connection(),
                            static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                            nullptr, nullptr, object_path, interface_name, nullptr, &error);
  if (proxy == nullptr) die("proxy", error);
  return proxy;
}

}  // namespace fuzz
