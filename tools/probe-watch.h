// SPDX-License-Identifier: MIT
// --watch: the plugin asked again and again, from a worker thread, and a line
// printed per change, until SIGINT or SIGTERM; the system bus followed as it
// goes away and comes back.
#pragma once

#include "probe-host.h"

namespace probe {

// Settles for at most settle_ms, then asks every interval_ms. h is attached;
// so it is again on return, unless a signal came while a slot blocked, which
// ends the process at once. Returns the exit code.
int watch(host &h, int settle_ms, int interval_ms);

}  // namespace probe
