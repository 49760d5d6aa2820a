// SPDX-License-Identifier: MIT
// A message body as a D-Bus peer receives it.
#pragma once

#include <glib.h>

namespace vtest {

// What a peer receives when body (a tuple) is sent as a message body: the
// body written into a message and parsed back by GDBus, in normal form and
// tree form as replies come; an empty tuple comes back as "()", as a call's
// reply does. Null when no message can carry it (a maybe type, a nesting or
// size beyond D-Bus's limits) or GDBus cannot read back what it wrote.
// Owned.
GVariant *as_delivered(GVariant *body);

}  // namespace vtest
