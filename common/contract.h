// SPDX-License-Identifier: MIT
// The names and log lines that libvelk-casing shares with the services it
// reads, with the simulator of those services, and with every tool and test
// that checks what the plugin says. Internal: not installed. The host's part
// of the contract is include/velk-casing.h.
//
// Each text is written here once; the plugin, the simulator, the probe and
// the tests all take it from here, so that a change is one edit the compiler
// carries everywhere.
#pragma once

#include <syslog.h>

namespace velk::contract {

// ---------------------------------------------------------------- the bus

// One bus service as the plugin addresses it.
struct service_address {
  const char *bus_name;
  const char *object_path;
  const char *interface_name;
  const char *short_name;  // as the plugin's code and the tools call it
};

// The casing-detection service.
inline constexpr service_address casd = {
    "com.vorn.OpenCasingDetection",
    "/com/vorn/OpenCasingDetection",
    "com.vorn.OpenCasingDetection",
    "casd",
};
// The I/O-control state service, the fallback.
inline constexpr service_address io2d = {
    "com.vorn.IOControl.State",
    "/com/vorn/IOControl/State",
    "com.vorn.IOControl.State",
    "io2d",
};

// casd's property: the number of detectors, int32.
inline constexpr char num_detectors_property[] = "NumDetectors";
inline constexpr char num_detectors_type[] = "i";
// casd's method: one (name, state) pair per detector, in detector order.
inline constexpr char get_detector_states_method[] = "GetDetectorStates";
inline constexpr char get_detector_states_reply_type[] = "(a(sb))";
// io2d's method: a leading int32, then one (name, number, flag, b2, b3, b4,
// labels) tuple per port, in port order.
inline constexpr char get_port_props_method[] = "GetPortProps";
inline constexpr char get_port_props_reply_type[] = "(ia(sibbbba(sb)))";
// A port is a casing port when one of its true labels begins with this.
inline constexpr char casing_label_prefix[] = "casing";

inline constexpr char properties_interface[] = "org.freedesktop.DBus.Properties";

// ---------------------------------------------------------------- syslog

// Every line's first argument.
inline constexpr char log_tag[] = "libvelk-casing";
// The operation named in the out-of-memory line.
inline constexpr char get_values_operation[] = "casing_get_values_sync_casd";

// A log line: its level and its format. Every format's first %s is log_tag.
// These are all the lines the plugin logs, through syslog() at the level
// alone (it opens no log and sets no facility); each comment says when it
// comes and what follows the tag.
struct log_format {
  int level;
  const char *format;
};

// A service's name appeared on the bus; the bus name.
inline constexpr log_format name_appeared = {LOG_DEBUG, "%s: Name %s appeared"};
// The proxy for a name that appeared could not be made; the GError's
// message, or unspecified_error.
inline constexpr log_format proxy_setup_failed = {LOG_ERR,
                                                  "%s, Error when setting up DBus proxy: %s"};
// A name seen before left the bus; the bus name.
inline constexpr log_format name_lost = {LOG_WARNING, "%s, Lost name: %s"};
// A name was not on the bus when the watch began; the bus name.
inline constexpr log_format no_name = {LOG_INFO, "%s: No name: %s"};
// casd went away between slot 5's count and its call; no further argument.
inline constexpr log_format proxy_down = {LOG_ERR, "%s, DBus proxy down: failed to retrieve data"};
// Slot 5's GetDetectorStates call failed (a line each time); the GError's
// message, or unspecified_error.
inline constexpr log_format call_failed = {LOG_ERR, "%s, DBus call failed: %s"};
// Slot 5 ran out of memory building the records; get_values_operation.
inline constexpr log_format out_of_memory = {LOG_ERR, "%s, %s: Out of memory"};

// Stands for a GError's message where none was filled.
inline constexpr char unspecified_error[] = "unspecified error";

}  // namespace velk::contract
