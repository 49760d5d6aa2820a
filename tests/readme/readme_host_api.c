// SPDX-License-Identifier: MIT
// The host guide's C host as it stands (taken out of the docs at build time),
// with its main renamed and its static functions reached from here.
#include "readme_host_api.h"

#define main readme_host_main
// The example is one C file, compiled in whole. NOLINTNEXTLINE(bugprone-suspicious-include)
#include "host.c"
#undef main

GDBusConnection *readme_casing_start(const casing_plugin_api *api) {
  return casing_start(api);
}

void readme_casing_stop(const casing_plugin_api *api, GDBusConnection *bus) {
  casing_stop(api, bus);
}

int readme_service_count(void) {
  return (int)G_N_ELEMENTS(service_names);
}

const char *readme_service_name(int i) {
  return service_names[i];
}
