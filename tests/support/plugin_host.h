// A host for the built plugin, as a real one loads it: dlopen with RTLD_NOW,
// the table through dlsym, slot 0 called from a thread whose thread-default
// main context the host then iterates.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>

#include "velk-casing.h"

namespace vtest {

class plugin_host {
 public:
  // Loads the object at path and pushes a fresh main context as the calling
  // thread's thread-default: that thread must call init() and wait_until().
  // Aborts with dlerror()'s message if the object or its table cannot be found.
  explicit plugin_host(const std::string &path);
  // Calls cleanup() if init() was called and cleanup() was not, lets the
  // context finish what GIO left in it, pops it and unloads the object.
  ~plugin_host();
  plugin_host(const plugin_host &) = delete;
  plugin_host &operator=(const plugin_host &) = delete;

  const casing_plugin_api &api() const { return *api_; }
  void *dl_handle() const { return handle_; }
  const std::string &path() const { return path_; }
  GMainContext *context() const { return context_; }

  // Slots 0 and 1, with the host's own bookkeeping.
  int init();
  void cleanup();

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
  std::string path_;
  void *handle_ = nullptr;
  const casing_plugin_api *api_ = nullptr;
  GMainContext *context_ = nullptr;  // owned; thread-default while the host lives
  bool started_ = false;
  reporter reporter_;
};

}  // namespace vtest
