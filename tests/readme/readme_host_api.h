// SPDX-License-Identifier: MIT
// The host guide's C host, compiled into the test with its main renamed, so
// that a test can drive its functions as the guide tells a host to.
#pragma once

#include <gio/gio.h>

#include "velk-casing.h"

#ifdef __cplusplus
extern "C" {
#endif

// The example's casing_start and casing_stop.
GDBusConnection *readme_casing_start(const casing_plugin_api *api);
void readme_casing_stop(const casing_plugin_api *api, GDBusConnection *bus);

// The bus names the example watches, in its order.
int readme_service_count(void);
const char *readme_service_name(int i);

#ifdef __cplusplus
}
#endif
