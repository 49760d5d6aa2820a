// SPDX-License-Identifier: MIT
// casd on the bus: NumDetectors and GetDetectorStates over the detectors'
// sources, under casd's name.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "sources.h"

namespace kcasd {

// The error GetDetectorStates answers while a detector has no reading; its
// message names every such detector and why.
inline constexpr char no_reading_error[] = "com.vorn.OpenCasingDetection.Error.NoReading";

struct detector {
  detector_config config;
  std::unique_ptr<source> src;
};

class casd_service {
 public:
  // Registers casd's object on conn; the detectors must outlive the service.
  casd_service(GDBusConnection *conn, const std::vector<detector> &detectors);
  ~casd_service();
  casd_service(const casd_service &) = delete;
  casd_service &operator=(const casd_service &) = delete;

  bool registered() const { return registration_ != 0; }

  // GetDetectorStates' reply, or null with the error's message in why.
  GVariant *states(std::string &why) const;

 private:
  static void on_call(GDBusConnection *, const char *sender, const char *path, const char *iface,
                      const char *method, GVariant *params, GDBusMethodInvocation *inv,
                      gpointer self) noexcept;
  static GVariant *on_get(GDBusConnection *, const char *sender, const char *path,
                          const char *iface, const char *property, GError **error,
                          gpointer self) noexcept;

  GDBusConnection *conn_;
  const std::vector<detector> &detectors_;
  GDBusNodeInfo *node_ = nullptr;
  guint registration_ = 0;
};

}  // namespace kcasd
