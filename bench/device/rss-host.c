// SPDX-License-Identifier: MIT
/* A small host for measuring what the plugin costs in resident memory: its
 * resident set before dlopen(), after it, and after init and a few reads.
 *
 * Under qemu-user the process is qemu's, with its own code cache: only the
 * guest's memory counts. qemu fakes /proc/self/maps (the guest's mappings,
 * guest addresses) but not /proc/self/smaps (the host's, with Rss). The sum
 * of the host Rss over the guest's ranges is the guest's resident set;
 * natively both files agree and the sum is the process's.
 *   rss-host PLUGIN   (DBUS_SYSTEM_BUS_ADDRESS: a bus with casing-sim on it;
 *                      RSS_HOST_GIO=1: GIO loaded before the first figure)
 */
#include <dlfcn.h>
#include <errno.h>
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velk-casing.h"

/* Exit codes: the plugin gave no records; a command line, a file or an
 * object that it cannot use. */
enum { EXIT_NO_RECORDS = 1, EXIT_CANNOT_RUN = 2 };

typedef struct {
  uintptr_t start, end;
  char path[256];
} range;

static size_t read_ranges(const char *file, range *out, size_t max, unsigned long *rss_kb) {
  FILE *f = fopen(file, "r");
  if (!f) {
    fprintf(stderr, "rss-host: %s: %s\n", file, strerror(errno));
    exit(EXIT_CANNOT_RUN);
  }
  char line[512];
  size_t n = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned long kb;
    if (rss_kb && n > 0 && sscanf(line, "Rss: %lu kB", &kb) == 1) {
      rss_kb[n - 1] = kb;
      continue;
    }
    uintptr_t s, e;
    int path_at = 0;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &s, &e, &path_at) < 2 ||
        path_at == 0 || n == max)
      continue;
    out[n].start = s;
    out[n].end = e;
    snprintf(out[n].path, sizeof out[n].path, "%s", line + path_at);
    out[n].path[strcspn(out[n].path, "\n")] = 0;
    if (rss_kb) rss_kb[n] = 0;
    ++n;
  }
  fclose(f);
  return n;
}

/* The guest's resident set in kB. */
static unsigned long guest_rss_kb(void) {
  static range guest[4096], host[4096];
  static unsigned long rss[4096];
  const size_t ng = read_ranges("/proc/self/maps", guest, 4096, NULL);
  const size_t nh = read_ranges("/proc/self/smaps", host, 4096, rss);
  /* The guest's base in the host: the offset of the executable's first mapping. */
  intptr_t base = 0;
  for (size_t i = 0; i < ng && !base; ++i)
    for (size_t j = 0; j < nh; ++j)
      if (guest[i].path[0] == '/' && strcmp(guest[i].path, host[j].path) == 0) {
        base = (intptr_t)(host[j].start - guest[i].start);
        break;
      }
  unsigned long kb = 0;
  for (size_t j = 0; j < nh; ++j)
    for (size_t i = 0; i < ng; ++i)
      if (host[j].start < guest[i].end + base && guest[i].start + base < host[j].end) {
        kb += rss[j];
        break;
      }
  return kb;
}

typedef struct {
  const casing_plugin_api *api;
  int reads;
  int last;
  GMainContext *ctx;
  volatile gint done;
} reader;

static gpointer read_some(gpointer data) {
  reader *r = data;
  for (int i = 0; i < r->reads; ++i) {
    casing_value *values = NULL;
    r->last = r->api->get_values(CASING_TYPE, &values, 1000);
    for (int k = 0; k < r->last; ++k) free(values[k].name);
    if (r->last > 0) free(values);
  }
  g_atomic_int_set(&r->done, 1);
  g_main_context_wakeup(r->ctx);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: rss-host PLUGIN\n");
    return EXIT_CANNOT_RUN;
  }
  GMainContext *ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  /* RSS_HOST_GIO=1: a host that has GIO loaded already; what the plugin adds. */
  if (g_getenv("RSS_HOST_GIO") && !dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_GLOBAL)) {
    fprintf(stderr, "rss-host: %s\n", dlerror());
    return EXIT_CANNOT_RUN;
  }
  const unsigned long before = guest_rss_kb();
  void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "rss-host: %s\n", dlerror());
    return EXIT_CANNOT_RUN;
  }
  const casing_plugin_api *api = dlsym(handle, CASING_PLUGIN_API_SYMBOL);
  if (!api) {
    fprintf(stderr, "rss-host: %s\n", dlerror());
    return EXIT_CANNOT_RUN;
  }
  const unsigned long loaded = guest_rss_kb();
  api->init();
  /* Let the links come up, then read from another thread while this one
   * iterates the context, as a host does. */
  const gint64 until = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  while (api->get_supported_types(1000) == TYPES_NOT_READY && g_get_monotonic_time() < until)
    g_main_context_iteration(ctx, FALSE);
  reader r = {api, 20, 0, ctx, 0};
  GThread *t = g_thread_new("reader", read_some, &r);
  while (!g_atomic_int_get(&r.done)) g_main_context_iteration(ctx, TRUE);
  g_thread_join(t);
  const unsigned long used = guest_rss_kb();
  printf("rss_kb before=%lu after_dlopen=%lu after_init_and_%d_reads=%lu (last result %d)\n",
         before, loaded, r.reads, used, r.last);
  printf("cost_kb dlopen=%lu init_and_reads=%lu total=%lu\n", loaded - before, used - loaded,
         used - before);
  api->cleanup();
  return r.last > 0 ? EXIT_SUCCESS : EXIT_NO_RECORDS;
}
