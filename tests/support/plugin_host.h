// SPDX-License-Identifier: MIT
// A host for the built plugin, as a real one loads it: dlopen with RTLD_NOW,
// the table through dlsym, slot 0 called from a thread whose thread-default
// main context the host then iterates. Several builds may be loaded side by
// side (RTLD_LOCAL: each keeps its own state and locks), all started in the
// one context.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "velk-casing.h"

namespace vtest {

class plugin_host {
 public:
  // Loads the objects at paths and pushes a fresh main context as the calling
  // thread's thread-default: that thread must call init() and wait_until().
  // Aborts with dlerror()'s message if an object or its table cannot be found.
  explicit plugin_host(const std::vector<std::string> &paths);
  explicit plugin_host(const std::string &path) : plugin_host(std::vector<std::string>{path}) {}
  // Calls cleanup() of every build whose init() was called and cleanup() was
  // not, lets the context finish what GIO left in it, pops it and unloads.
  ~plugin_host();
  plugin_host(const plugin_host &) = delete;
  plugin_host &operator=(const plugin_host &) = delete;

  // Build i (0: the first of the paths).
  std::size_t plugin_count() const { return plugins_.size(); }
  const casing_plugin_api &api(std::size_t i = 0) const { return *plugins_.at(i).api; }
  void *dl_handle(std::size_t i = 0) const { return plugins_.at(i).handle; }
  const std::string &path(std::size_t i = 0) const { return plugins_.at(i).path; }
  GMainContext *context() const { return context_; }

  // Slots 0 and 1 of build i, with the host's own bookkeeping.
  int init(std::size_t i = 0);
  void cleanup(std::size_t i = 0);

  // Iterates the context until done() is true or the timeout has passed;
  // done() is also looked at periodically, for conditions that other threads
  // change. On a timeout, calls the failure reporter with what (the default
  // one prints to stderr) and returns false.
  bool wait_until(const std::string &what, const std::function<bool()> &done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Dispatches what is ready in the context, without blocking (bounded).
  void drain();

  using reporter = std::function<void(const std::string &what)>;
  void set_wait_failure_reporter(reporter r) { reporter_ = std::move(r); }

  // Releases a positive result of slot 5: every name, then the block.
  static void release(casing_value *values, int count);

 private:
  struct plugin {
    std::string path;
    void *handle = nullptr;
    const casing_plugin_api *api = nullptr;
    bool started = false;
  };
  std::vector<plugin> plugins_;
  GMainContext *context_ = nullptr;  // owned; thread-default while the host lives
  reporter reporter_;
};

}  // namespace vtest
