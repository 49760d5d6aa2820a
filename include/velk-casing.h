/* SPDX-License-Identifier: MIT */
/* libvelk-casing: the host-facing contract of the casing plugin.
 *
 * A host loads libvelk-casing.so and looks up the data symbol "plugin_api"
 * (CASING_PLUGIN_API_SYMBOL). The symbol is the table itself, seven function
 * pointers in a row, not a pointer to one: dlsym() gives the table's address
 * (a ctypes host maps a Structure of seven CFUNCTYPE fields onto it with
 * in_dll, rather than reading a pointer there).
 *
 *   const casing_plugin_api *api = dlsym(handle, CASING_PLUGIN_API_SYMBOL);
 *   api->init();
 *   casing_value *values;
 *   int n = api->get_values(CASING_TYPE, &values, 1000);
 *   api->cleanup();
 *
 * Threads, slot by slot:
 * - Slot 0 (init): from the thread whose thread-default GMainContext the
 *   host iterates from then on, the loop thread; the services' presence
 *   changes and the plugin's reload of casd's properties run there. Once,
 *   or again after slot 1: slot 1 then slot 0 is how a host recovers after
 *   losing the bus.
 * - Slot 1 (cleanup): once per slot 0, from any thread (the loop thread
 *   too), never while slot 0 runs. When it returns the plugin is stopped:
 *   no proxy, no reload, and slots 2, 3 and 5 answer as before slot 0, also
 *   if the loop thread was inside a presence handler at that moment. GLib
 *   may still finish a watch's teardown or a cancelled call in the loop
 *   thread's context afterwards: keep iterating it, and keep the object
 *   mapped.
 * - Slots 2, 3 and 5: any thread, any time, also concurrently. Before slot
 *   0 and after slot 1 they answer as for services without data.
 * - Slot 4: any thread, any time. Slot 6 is a null pointer.
 *
 * What the results do not say by themselves:
 * - Slot 3 (and slot 2) count casd's cached NumDetectors without calling
 *   casd, so they can differ from slot 5: with casd failing its call, slot 3
 *   says 2 while slot 5 delivers 1 record (from io2d); with NumDetectors 3
 *   and a reply of 2 pairs, slot 3 says 3 and slot 5 CASING_NO_DATA.
 * - When both services appear together, one link comes up before the other:
 *   a host polling every few ms can read 0 (no casing item) for a moment. To
 *   debounce, take a new answer once two reads some 50 ms apart agree.
 * - Every failed GetDetectorStates call logs one LOG_ERR line: a host
 *   polling a failing casd logs at its polling rate. The log lines are
 *   defined, with when each comes, in the tree's common/contract.h.
 * - The lines go to syslog() without openlog(): on a machine without
 *   /dev/log they are lost unless the host opens its log with LOG_PERROR.
 * - A host built with -fsanitize=thread needs the project's suppressions
 *   (tests/tsan.supp): GLib's own locks and atomics are invisible to TSan,
 *   and its hand-overs between threads read as races inside GLib.
 *
 * Usable from C (C11 or later) and C++.
 */
#ifndef VELK_CASING_H
#define VELK_CASING_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the exported table. */
#define CASING_PLUGIN_API_SYMBOL "plugin_api"

/* Type codes (unsigned 32-bit). */
#define CASING_TYPE ((uint32_t)0x20u)           /* the only type served */
#define TYPES_NOT_READY ((uint32_t)0x80000000u) /* no service link is up */

/* Result codes of get_nr_of_items (slot 3) and get_values (slot 5). A
 * positive result n is a number of items (slot 5: n records delivered); a
 * negative one other than these is the detector count NumDetectors that the
 * casing-detection service (casd) published, as it stands, when the I/O
 * service (io2d) has no casing port either. */
/* The type is not CASING_TYPE, or casd has 0 detectors and io2d no casing
 * port. */
#define CASING_NONE 0
/* No detector data (casd absent, no NumDetectors, a failed call, a
 * GetDetectorStates reply of another type or with another number of pairs
 * than NumDetectors) and no casing port. */
#define CASING_NO_DATA (-1)
/* Memory ran out while building the records (slot 5). */
#define CASING_NO_MEMORY (-2)

/* One item. After a positive result of get_values the host owns the array
 * (one block from malloc) and every name in it (each its own heap string):
 * free every name, then the array, with free(). */
typedef struct casing_value {
  int32_t index; /* 1-based place among the records delivered, not in the
                  * service's reply: the third port of an io2d reply that is
                  * the second casing port gets 2 */
  char *name;    /* NUL-terminated, owned by the receiver */
  bool state;    /* negation of the service's boolean for the item */
} casing_value;

/* The seven slots, in table order. Timeouts are milliseconds handed
 * unchanged to the bus calls; -1 selects GIO's default. A timeout below -1
 * is no timeout at all: the call that would take it is not made, and the
 * slot answers as for a failed call. */
typedef int (*casing_init_fn)(void);     /* slot 0: always 0 */
typedef void (*casing_cleanup_fn)(void); /* slot 1 */
/* slot 2: CASING_TYPE when slot 3 would count one item or more; else 0
 * while a service link is up, and TYPES_NOT_READY when none is */
typedef uint32_t (*casing_get_supported_types_fn)(int timeout);
/* slot 3: a count or a result code; it can differ from slot 5 (see the top) */
typedef int (*casing_get_nr_of_items_fn)(uint32_t type, int timeout);
typedef int (*casing_noop_fn)(void); /* slot 4: always 0 */
/* slot 5: writes *values only when the result is positive; a null values
 * pointer with CASING_TYPE answers CASING_NO_DATA without a bus call */
typedef int (*casing_get_values_fn)(uint32_t type, casing_value **values, int timeout);
typedef void (*casing_reserved_fn)(void); /* slot 6: null */

typedef struct casing_plugin_api {
  casing_init_fn init;
  casing_cleanup_fn cleanup;
  casing_get_supported_types_fn get_supported_types;
  casing_get_nr_of_items_fn get_nr_of_items;
  casing_noop_fn noop;
  casing_get_values_fn get_values;
  casing_reserved_fn reserved;
} casing_plugin_api;

#ifdef __cplusplus
#define CASING_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CASING_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The record crosses the boundary by layout: natural alignment, no packing. */
CASING_STATIC_ASSERT(sizeof(bool) == 1, "state is an 8-bit boolean");
CASING_STATIC_ASSERT(offsetof(casing_value, index) == 0, "index comes first");
CASING_STATIC_ASSERT(offsetof(casing_value, name) == sizeof(char *), "name follows index, aligned");
CASING_STATIC_ASSERT(offsetof(casing_value, state) == 2 * sizeof(char *), "state follows name");
CASING_STATIC_ASSERT(sizeof(casing_value) == 3 * sizeof(char *), "no packing, natural padding");
/* The table is an array of seven function pointers. */
CASING_STATIC_ASSERT(sizeof(casing_plugin_api) == 7 * sizeof(void (*)(void)), "seven slots");
CASING_STATIC_ASSERT(offsetof(casing_plugin_api, get_values) == 5 * sizeof(void (*)(void)),
                     "get_values is slot 5");

#undef CASING_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* VELK_CASING_H */
