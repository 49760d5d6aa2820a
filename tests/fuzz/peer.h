// SPDX-License-Identifier: MIT
// A D-Bus peer in this process, over a socket pair: every method call sent
// to it is answered with the reply body last set, so that the plugin's calls
// get the fuzzer's reply through GDBus as a service's would come, without a
// bus daemon between.
#pragma once

#include <gio/gio.h>

namespace fuzz {

// The plugin's end of the peer connection, made on first use (aborts if it
// cannot be). Not a message bus connection: proxies on it take no bus name.
GDBusConnection *peer_connection();

// The body (a tuple that a message can carry, see as_delivered) of every
// reply from now on; a reference is taken. Null: replies are a D-Bus error.
void peer_set_reply(GVariant *body);

// A proxy on the peer for the service at object_path and interface, with no
// property cache loaded and no signal subscribed. Owned.
GDBusProxy *peer_proxy(const char *object_path, const char *interface_name);

}  // namespace fuzz
