// SPDX-License-Identifier: MIT
#include "system_bus.h"

#include <atomic>
#include <cstdlib>

namespace vtest {
namespace {

std::atomic<bool> bus_taken{false};

}  // namespace

bool system_bus::taken() {
  return bus_taken.load();
}

system_bus::system_bus() {
  bind();
}

system_bus::system_bus(sim::private_bus::with_activation activation) : daemon_(activation) {
  bind();
}

void system_bus::bind() {
  if (bus_taken.exchange(true)) {
    g_error(
        "system_bus: GIO's system bus singleton is already bound to an earlier bus; "
        "make one system_bus per process");
  }
  // Before anything asks GIO for the system bus: the singleton reads it once.
  if (setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon_.address().c_str(), 1) != 0) {
    g_error("system_bus: cannot set DBUS_SYSTEM_BUS_ADDRESS");
  }
  g_autoptr(GError) error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection_ == nullptr) {
    g_error("system_bus: cannot connect to %s: %s", daemon_.address().c_str(), error->message);
  }
  // GIO's bus singletons end the process when their bus closes; ours closes
  // when the daemon is stopped at the end of every test.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

system_bus::~system_bus() {
  g_object_unref(connection_);
}

}  // namespace vtest
