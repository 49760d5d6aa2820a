// SPDX-License-Identifier: MIT
// The probe as a host of the plugin: its hold on the system bus, its own
// watches of the services' names, the plugin's log lines as they come, and
// one round of asking slots 2, 3 and 5. Main thread only, except where a
// function says otherwise.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "contract.h"
#include "velk-casing.h"

namespace probe {

// Exit codes.
constexpr int exit_ok = 0;       // records, a clean answer, or a watch ended by a signal
constexpr int exit_no_data = 1;  // -1, -2, another negative count, TYPES_NOT_READY, no bus
constexpr int exit_usage = 2;    // bad options, or a plugin that cannot be loaded
constexpr int exit_output = 3;   // stdout could not be written (probe-end.h)

// Every message of the probe's own on stderr: "casing-probe: " and the text.
void complain(const char *format, ...) G_GNUC_PRINTF(1, 2);

// ------------------------------------------------------------------ plugin log

// Queues one of the plugin's lines; any thread (the plugin logs from the
// main thread, or from the worker that asks in --watch).
void push_plugin_log(int priority, const char *text);

// ------------------------------------------------------------------ links

// How a service stands, as our own name watch reports it; no_proxy when the
// plugin logged that it could not make its proxy after the name appeared.
enum class link_state { unreported, up, no_proxy, absent, gone };

// The state for the table, and its key for the JSON.
const char *link_text(link_state s);
const char *link_key(link_state s);

struct host;

struct service_view {
  host *h = nullptr;
  const velk::contract::service_address *address = nullptr;
  link_state state = link_state::unreported;
  std::string owner;             // from our watch; empty when none
  bool plugin_reported = false;  // the plugin has logged the name's first state
  bool proxy_failed = false;     // the plugin's log, since its last appear line
  std::string proxy_error;       // that line's message
  guint watch = 0;               // our name watch, 0 when none
};

struct host {
  const casing_plugin_api *api = nullptr;
  int timeout_ms = 1000;
  bool log_bound = false;  // the plugin's syslog calls come to us
  bool print_log = false;  // --log
  bool watching = false;   // lines go to stdout with a time stamp
  bool attached = false;   // slot 0 called, slot 1 not yet

  GDBusConnection *bus = nullptr;  // our reference to the plugin's connection
  gulong closed_handler = 0;
  bool bus_lost = false;
  std::string no_bus;  // why no connection could be had, when none

  service_view casd, io2d;
  const velk::contract::service_address *plugin_last_appeared = nullptr;

  bool both_reported() const {
    return casd.state != link_state::unreported && io2d.state != link_state::unreported;
  }
  bool any_up() const { return casd.state == link_state::up || io2d.state == link_state::up; }
};

// A host for api, its views pointing back at it; in place, since they do.
void init_host(host &h, const casing_plugin_api *api);

// ------------------------------------------------------------------ snapshot

// What the plugin answered to one round of slots 2, 3 and 5.
struct record {
  int32_t index;
  std::string name;
  bool state;
};

struct snapshot {
  uint32_t types = 0;
  int items = 0;
  int result = 0;
  std::vector<record> records;
};

// Slots 2, 3 and 5, in that order; a positive result of slot 5 is copied and
// released at once, every name and then the block, with free(). Any thread.
snapshot ask(const casing_plugin_api *api, int timeout_ms);

const char *types_text(uint32_t types);
std::string result_text(int result);
// The snapshot's status key for the JSON.
const char *status_name(const snapshot &s);
int exit_code(const snapshot &s);

// ------------------------------------------------------------------ the bus and the plugin

extern const char bus_lost_text[];

// The shared system-bus connection, kept alive across a bus that goes away.
// False when there is none (h.no_bus says why) or GIO handed back a closed one.
bool take_bus(host &h);
void drop_bus(host &h);

// Slot 0, then our own watches after the plugin's.
void attach(host &h);
// Slot 1, and what GIO queued while tearing the watches down.
void detach(host &h);

// What ctx has ready, within reason.
void drain(GMainContext *ctx);

// Takes what the plugin has logged since the last call and prints it as
// asked.
void read_plugin_log(host &h);

// Iterates the main context, in which the plugin's presence handlers and our
// watches run, until both of our watches and the plugin's have reported
// their first state, or until settle_ms have passed, or stop is set. An
// answered absence is settled: both names without an owner is an answer.
// Returns whether it settled.
bool settle(host &h, int settle_ms, const bool &stop);

// A line of the --watch stream, stamped with when_us (wall clock), or now,
// and flushed; a write that fails ends the probe (end_output_failed).
std::string stamped_text(gint64 when_us, const std::string &text);  // with its newline
void stamped(gint64 when_us, const std::string &text);
void say(const std::string &text);

}  // namespace probe
