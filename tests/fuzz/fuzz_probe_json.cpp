// SPDX-License-Identifier: MIT
// casing-probe's JSON of what the services answered (--services --json), for
// a reply of any D-Bus type.
//
// Input: a value of any type (as text, or the data of a "v", which holds
// its own type), as the one value of a reply body. The body goes through a D-Bus message as a
// reply would; the probe's report then holds it both as a call's reply and,
// unwrapped, as the cached NumDetectors. The text the probe prints of it
// (json_text) must be strict JSON that json-glib reads back.
#include <json-glib/json-glib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "json_check.h"
#include "message_body.h"
#include "probe-json.h"
#include "probe-services.h"
#include "wire.h"

namespace {

probe::service_report report_of(GVariant *body) {
  probe::service_report r;
  r.address = &velk::contract::casd;
  r.owner = ":1.1";
  g_autoptr(GVariant) inner = g_variant_get_child_value(body, 0);
  r.num_detectors_cached.present = true;
  r.num_detectors_cached.signature = g_variant_get_type_string(inner);
  r.num_detectors_cached.value.reset(g_variant_ref(inner));
  probe::call_outcome call;
  call.what = probe::call_outcome::kind::wrong_type;
  call.member = velk::contract::get_detector_states_method;
  call.expected = velk::contract::get_detector_states_reply_type;
  call.signature = g_variant_get_type_string(body);
  call.value.reset(g_variant_ref(body));
  r.calls.push_back(std::move(call));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_autoptr(GVariant) value = fuzz::variant_from_input(nullptr, data, size);
  g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new_tuple(&value, 1));
  g_autoptr(GVariant) reply = vtest::as_delivered(body);
  if (reply == nullptr) return 0;

  std::vector<probe::service_report> reports;
  reports.push_back(report_of(reply));
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  probe::add_services_json(b, reports, SIZE_MAX);
  json_builder_end_object(b);
  g_autofree char *text = probe::json_text(b);
  const std::size_t length = std::strlen(text);

  if (!fuzz::is_strict_json(std::string_view(text, length))) {
    std::fprintf(stderr, "not JSON (%zu bytes): %s\n", length, text);
    __builtin_trap();
  }
  g_autoptr(JsonParser) parser = json_parser_new();
  if (!json_parser_load_from_data(parser, text, static_cast<gssize>(length), nullptr))
    __builtin_trap();
  return 0;
}
