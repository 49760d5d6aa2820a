// SPDX-License-Identifier: MIT
// Simulated casd and io2d: the two bus services that libvelk-casing reads,
// stood up on a bus of the caller's choice (normally a private one), each
// from a GDBusConnection of its own as real services are (the bus applies a
// send rule to the receiving connection), in one GMainContext and thread.
//
// Every public method may be called from any thread; it is carried out in the
// simulator's thread and returns once it has taken effect there (for appear
// and vanish: once the bus has confirmed the name change).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract.h"

namespace sim {

// The services' addresses, for the simulator's users.
inline constexpr const char *casd_bus_name = velk::contract::casd.bus_name;
inline constexpr const char *casd_object_path = velk::contract::casd.object_path;
inline constexpr const char *casd_interface = velk::contract::casd.interface_name;
inline constexpr const char *io2d_bus_name = velk::contract::io2d.bus_name;
inline constexpr const char *io2d_object_path = velk::contract::io2d.object_path;
inline constexpr const char *io2d_interface = velk::contract::io2d.interface_name;

// A connection to the message bus at address, as the services make theirs;
// null, with error set, if it cannot be made.
GDBusConnection *connect_to_bus(const std::string &address, GError **error);

// "1 port", "2 ports": counts as the journal and casing-sim write them.
inline std::string how_many(std::size_t n, const char *what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// D-Bus error name of the replies in reply_mode::error.
inline constexpr const char *sim_error_name = "com.vorn.Simulator.Error.Failed";

struct detector {
  std::string name;
  bool value = false;
};

struct label {
  std::string text;
  bool value = false;
};

struct port {
  std::string name;
  int32_t number = 0;  // position 2 of the tuple, ignored by the plugin
  bool flag = false;   // the port's first boolean
  bool b2 = false, b3 = false, b4 = false;
  std::vector<label> labels;
};

// delay_ms delays the answer of every mode but hang, by a timer in the
// simulator's thread: other calls go on being answered meanwhile. A reply
// still waiting when the name vanishes is dropped unsent.
enum class reply_mode {
  normal,      // the configured data, after delay_ms (0: at once)
  error,       // a D-Bus error (sim_error_name) with message error_message
  wrong_type,  // a reply of another type (set by raw_reply, else a fixed "(s)")
  hang,        // never answered while the mode stays hang (held invocations are
               // dropped unanswered when the mode changes or the name vanishes)
};

// What NumDetectors publishes.
struct num_detectors {
  enum class kind { follow_detectors, value, absent, other_type } what = kind::follow_detectors;
  int32_t value = 0;          // with kind::value
  GVariant *other = nullptr;  // with kind::other_type; owned (sunk) by the simulator once set
                              // (null: a string)
};

struct call_counts {
  unsigned get_detector_states = 0;
  unsigned get_port_props = 0;
  unsigned get_properties = 0;  // Get and GetAll on the casd object
};

class services {
 public:
  // Connects to the bus at address (a D-Bus address string) and registers both
  // objects. Neither name is owned yet. Aborts the process with a message if
  // the bus cannot be reached: a simulator without a bus is useless.
  explicit services(const std::string &address);
  ~services();  // releases both names, closes the connection, joins the thread
  services(const services &) = delete;
  services &operator=(const services &) = delete;

  // Own / release the bus names. When the bus refuses, the service stays as
  // it was (see casd_present) and last_error() says why.
  void casd_appear();
  void casd_vanish();
  void io2d_appear();
  void io2d_vanish();
  bool casd_present() const;
  bool io2d_present() const;
  // The bus's own error of the latest appear or vanish (for example
  // "cannot own com.vorn.OpenCasingDetection: GDBus.Error:
  // org.freedesktop.DBus.Error.AccessDenied: ..."), "" if it succeeded.
  std::string last_error() const;

  // casd data. Changing what NumDetectors publishes while casd is present
  // emits org.freedesktop.DBus.Properties.PropertiesChanged (a changed value,
  // or NumDetectors invalidated when it becomes absent), also through
  // set_detectors under follow_detectors; an unchanged value sends nothing.
  // The signal has been written to the bus when the call returns.
  void set_detectors(std::vector<detector> detectors);
  void set_num_detectors(num_detectors n);
  void set_detector_mode(reply_mode mode, unsigned delay_ms = 0);
  // Reply body used by reply_mode::wrong_type for GetDetectorStates; a tuple
  // (anything else is sent as a 1-tuple of itself; null: back to "(s)").
  // Sunk like num_detectors::other.
  void set_detector_raw_reply(GVariant *body);
  // How casd answers org.freedesktop.DBus.Properties Get and GetAll (what
  // GIO's proxy loads its property cache with): normal, error (sim_error_name),
  // hang, or wrong_type: a reply of signature "(s)", which GIO refuses as a
  // reply of the wrong type. delay_ms as for the methods.
  void set_properties_mode(reply_mode mode, unsigned delay_ms = 0);
  // The next n Get/GetAll calls on casd are answered with the error at once;
  // then the properties mode applies again.
  void fail_next_property_reads(unsigned n);

  // io2d data.
  void set_ports(std::vector<port> ports, int32_t leading_int = 0);
  void set_port_mode(reply_mode mode, unsigned delay_ms = 0);
  void set_port_raw_reply(GVariant *body);

  void set_error_message(std::string message);

  call_counts counts() const;
  void reset_counts();

  // One line per event (name owned/released, call received, reply sent),
  // oldest first, for dumping when a test fails. Keeps the newest 10000.
  std::vector<std::string> journal() const;

  // casd's unique name on the bus (the owner of casd's name).
  const std::string &unique_name() const;
  // io2d's unique name on the bus (the owner of io2d's name).
  const std::string &io2d_unique_name() const;

 private:
  struct state;
  std::unique_ptr<state> st_;
};

}  // namespace sim
