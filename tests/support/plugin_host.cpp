// SPDX-License-Identifier: MIT
#include "plugin_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vtest {

plugin_host::plugin_host(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    plugin p{path};
    // RTLD_NOW: an unresolved symbol fails here, not at its first call.
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.handle == nullptr) g_error("plugin_host: dlopen %s: %s", path.c_str(), dlerror());
    p.api = static_cast<const casing_plugin_api *>(dlsym(p.handle, CASING_PLUGIN_API_SYMBOL));
    if (p.api == nullptr) {
      g_error("plugin_host: %s has no %s: %s", path.c_str(), CASING_PLUGIN_API_SYMBOL, dlerror());
    }
    plugins_.push_back(std::move(p));
  }
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
}

plugin_host::~plugin_host() {
  for (std::size_t i = 0; i < plugins_.size(); ++i) {
    if (plugins_[i].started) cleanup(i);
  }
  // GIO hands the release of watches and subscriptions back to the context
  // they were made in.
  drain();
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
  for (const plugin &p : plugins_) dlclose(p.handle);
}

int plugin_host::init(std::size_t i) {
  plugins_.at(i).started = true;
  return plugins_[i].api->init();
}

void plugin_host::cleanup(std::size_t i) {
  plugins_.at(i).started = false;
  plugins_[i].api->cleanup();
}

namespace {

gboolean keep_ticking(gpointer) noexcept {
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool plugin_host::wait_until(const std::string &what, const std::function<bool()> &done,
                             std::chrono::milliseconds timeout) {
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  // Wakes the blocking iteration now and then: some conditions are changed by
  // other threads (the simulator's, GIO's), not by a dispatch in this context.
  GSource *tick = g_timeout_source_new(5);
  g_source_set_callback(tick, keep_ticking, nullptr, nullptr);
  g_source_attach(tick, context_);
  bool met = done();
  while (!met && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(context_, TRUE);
    met = done();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  if (!met) {
    if (reporter_) {
      reporter_(what);
    } else {
      std::fprintf(stderr, "plugin_host: timed out after %lld ms waiting for %s\n",
                   static_cast<long long>(timeout.count()), what.c_str());
    }
  }
  return met;
}

void plugin_host::drain() {
  // Bounded: a source that keeps itself ready must not hang the teardown.
  for (int i = 0; i < 10000 && g_main_context_iteration(context_, FALSE); ++i) {
  }
}

void plugin_host::release(casing_value *values, int count) {
  for (int i = 0; i < count; ++i) free(values[i].name);
  free(values);
}

}  // namespace vtest
