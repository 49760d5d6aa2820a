// SPDX-License-Identifier: MIT
// A private system bus for the whole test process.
//
// The plugin reaches the system bus through GIO's singleton, which reads
// DBUS_SYSTEM_BUS_ADDRESS once, when it is first made; so this object must
// exist before anything in the process touches the system bus, and there can
// be only one per process.
#pragma once

#include <gio/gio.h>

#include <string>

#include "private_bus.h"
#include "sim_services.h"

namespace vtest {

class system_bus {
 public:
  // Starts a dbus-daemon of our own, exports its address as
  // DBUS_SYSTEM_BUS_ADDRESS and takes GIO's system bus singleton, made so
  // that it no longer ends the process when the daemon goes away. Aborts
  // with a message if any of that fails or if a bus was already made in this
  // process (see taken()).
  system_bus();
  // A bus that can start services from .service files in service_dir().
  explicit system_bus(sim::private_bus::with_activation);
  ~system_bus();
  system_bus(const system_bus &) = delete;
  system_bus &operator=(const system_bus &) = delete;

  const std::string &address() const { return daemon_.address(); }
  const std::string &service_dir() const { return daemon_.service_dir(); }
  // GIO's system bus singleton: the same connection the plugin uses.
  GDBusConnection *connection() const { return connection_; }

  // True once a system_bus was made in this process: GIO's singleton is then
  // bound to that bus for good.
  static bool taken();

 private:
  void bind();

  sim::private_bus daemon_;
  GDBusConnection *connection_ = nullptr;  // owned reference
};

}  // namespace vtest
