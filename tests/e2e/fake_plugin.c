// SPDX-License-Identifier: MIT
/* Shared objects that casing-probe must refuse: one without plugin_api, and
 * tables with a wrong slot. The slots are never called. */
#ifdef FAKE_NO_TABLE
__attribute__((visibility("default"))) int not_a_casing_plugin = 1;
#else
static void slot(void) {}
#define SLOT(i) ((i) == (FAKE_BAD_SLOT) ? ((i) == 6 ? slot : 0) : ((i) == 6 ? 0 : slot))
__attribute__((visibility("default"))) void (*const plugin_api[7])(void) = {
    SLOT(0), SLOT(1), SLOT(2), SLOT(3), SLOT(4), SLOT(5), SLOT(6),
};
#endif
