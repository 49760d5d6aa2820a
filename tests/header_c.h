// SPDX-License-Identifier: MIT
/* The boundary as a C host compiles it (header_c.c, strict C11), for the C++
 * tests to compare with their own view. */
#ifndef VELK_TESTS_HEADER_C_H
#define VELK_TESTS_HEADER_C_H

#include <stddef.h>
#include <stdint.h>

#include "velk-casing.h"

#ifdef __cplusplus
extern "C" {
#endif

struct header_c_view {
  size_t value_size, value_align;
  size_t index_offset, name_offset, state_offset;
  size_t api_size;
  size_t slot_offset[7];
  uint32_t casing_type, types_not_ready;
  int none, no_data, no_memory;
};

void header_c_describe(struct header_c_view *view);
/* Calls slot 4 the way a C host would. */
int header_c_call_noop(const casing_plugin_api *api);

#ifdef __cplusplus
}
#endif

#endif
