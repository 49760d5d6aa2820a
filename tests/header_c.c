// SPDX-License-Identifier: MIT
/* Proves that the host header is usable from C: compiled as strict C11. */
#include "header_c.h"

#include <stdalign.h>

// Fills the caller's view with sizes, alignment, member offsets and constants of the host header
// as a C compiler computes them. The view must not be null.
void header_c_describe(struct header_c_view *view) {
  view->value_size = sizeof(casing_value);
  view->value_align = alignof(casing_value);
  view->index_offset = offsetof(casing_value, index);
  view->name_offset = offsetof(casing_value, name);
  view->state_offset = offsetof(casing_value, state);
  view->api_size = sizeof(casing_plugin_api);
  // The index is the slot's number in the table, 0 for init to 6 for reserved, and the value its
  // offset in bytes.
  view->slot_offset[0] = offsetof(casing_plugin_api, init);
  view->slot_offset[1] = offsetof(casing_plugin_api, cleanup);
  view->slot_offset[2] = offsetof(casing_plugin_api, get_supported_types);
  view->slot_offset[3] = offsetof(casing_plugin_api, get_nr_of_items);
  view->slot_offset[4] = offsetof(casing_plugin_api, noop);
  view->slot_offset[5] = offsetof(casing_plugin_api, get_values);
  view->slot_offset[6] = offsetof(casing_plugin_api, reserved);
  view->casing_type = CASING_TYPE;
  view->types_not_ready = TYPES_NOT_READY;
  view->none = CASING_NONE;
  view->no_data = CASING_NO_DATA;
  view->no_memory = CASING_NO_MEMORY;
}

int header_c_call_noop(const casing_plugin_api *api) {
  // Going through the typedef makes the compiler check that the member's type agrees with it. Both
  // api and its noop must be non-null.
  casing_noop_fn noop = api->noop;
  return noop();
}
