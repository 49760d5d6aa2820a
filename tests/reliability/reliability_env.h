// What every reliability test stands on: the process's private system bus,
// the simulated casd and io2d on it, and the built plugin loaded by the test
// host on the calling thread (which must iterate its context).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "sim_services.h"
#include "syslog_capture.h"
#include "system_bus.h"

namespace reliability {

inline constexpr const char *casd_appeared =
    "libvelk-casing: Name com.vorn.OpenCasingDetection appeared";
inline constexpr const char *io2d_appeared =
    "libvelk-casing: Name com.vorn.IOControl.State appeared";
inline constexpr const char *casd_lost = "libvelk-casing, Lost name: com.vorn.OpenCasingDetection";
inline constexpr const char *io2d_lost = "libvelk-casing, Lost name: com.vorn.IOControl.State";
inline constexpr const char *casd_no_name = "libvelk-casing: No name: com.vorn.OpenCasingDetection";
inline constexpr const char *io2d_no_name = "libvelk-casing: No name: com.vorn.IOControl.State";

class env {
 public:
  env();
  ~env();
  env(const env &) = delete;
  env &operator=(const env &) = delete;

  const casing_plugin_api &api() const { return host_.api(); }
  vtest::plugin_host &host() { return host_; }
  sim::services &sim() { return sim_; }

  // Slot 0, then the first report of both watches (neither name is owned).
  // GoogleTest assertions: call with ASSERT_NO_FATAL_FAILURE.
  void start();

  bool wait_until(const std::string &what, const std::function<bool()> &done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return host_.wait_until(what, done, timeout);
  }

  // Makes each service present or absent and waits until the plugin has
  // handled the change (its presence line is logged in the handler, and the
  // handler has returned when the wait sees it). GoogleTest assertions.
  void set_presence(bool casd, bool io2d);

  // Captured lines that equal text exactly.
  static std::size_t count_lines(const std::string &text);
  // The syslog lines and the simulator's newest journal lines.
  std::string dump() const;

 private:
  void set_one(bool want, bool now, void (sim::services::*appear)(),
               void (sim::services::*vanish)(), const char *appeared, const char *lost);

  vtest::system_bus bus_;
  sim::services sim_;
  vtest::plugin_host host_;
};

// A number from the environment, or fallback when the variable is unset.
uint64_t env_number(const char *name, uint64_t fallback);
double env_seconds(const char *name, double fallback);

}  // namespace reliability
