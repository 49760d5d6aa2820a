// SPDX-License-Identifier: MIT
// casd and io2d asked directly, beside the plugin: what each answers to the
// calls the plugin makes, errors and wrong types included, and how long each
// took. The plugin reads some failures as a clean answer; this shows them.
#pragma once

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract.h"
#include "glib_ptr.h"

namespace probe {

using velk::variant_ptr;

// One call and what came of it.
struct call_outcome {
  enum class kind { reply, error, wrong_type } what = kind::error;
  std::string member;         // as called
  std::string expected;       // the signature the plugin expects
  std::string signature;      // of what came back (the value's, for a property)
  variant_ptr value;          // what came back
  std::string error_name;     // a D-Bus error name
  std::string error_message;  // its message
  gint64 us = 0;              // the call's time
};

// NumDetectors as a proxy would have it cached: the entry of GetAll's reply,
// the call a proxy loads its cache with.
struct cached_property {
  bool present = false;
  std::string signature;
  variant_ptr value;
  gint64 us = 0;  // GetAll's time
};

struct service_report {
  const velk::contract::service_address *address = nullptr;
  std::string owner;                     // the unique name, empty when none
  cached_property num_detectors_cached;  // casd only
  std::vector<call_outcome> calls;
  // casd only: the int32 NumDetectors (cached, else as Get answers it) and
  // the pairs that GetDetectorStates returned, each when there is one.
  std::optional<int32_t> num_detectors;
  std::optional<std::size_t> pairs;
  bool counts_differ() const {
    return num_detectors && pairs && std::cmp_not_equal(*num_detectors, *pairs);
  }
};

// Blocking calls on conn, each bounded by timeout_ms (-1: GIO's default).
// owner is what our own name watch last reported.
service_report ask_casd(GDBusConnection *conn, const std::string &owner, int timeout_ms);
service_report ask_io2d(GDBusConnection *conn, const std::string &owner, int timeout_ms);

// What --services prints of each value: its arrays cut to their first limit
// elements (SIZE_MAX: all), with the count of the reply's array beside it.
void print_services(const std::vector<service_report> &reports, std::size_t limit);
// Adds the member "direct" to the object being built.
void add_services_json(JsonBuilder *b, const std::vector<service_report> &reports,
                       std::size_t limit);

}  // namespace probe
