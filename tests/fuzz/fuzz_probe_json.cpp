// SPDX-License-Identifier: MIT
// casing-probe's JSON of what the services answered (--services --json), for
// a reply of any D-Bus type.
//
// Input: a value of any type (as text, or the data of a "v", which holds
// its own type), as the one value of a reply body. The body goes through a D-Bus message as a
// reply would; the probe's report then holds it both as a call's reply and,
// unwrapped, as the cached NumDetectors. The JSON must be valid JSON that
// json-glib reads back.
#include <json-glib/json-glib.h>

#include <string_view>
#include <utility>

#include "json_check.h"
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
  g_autoptr(GVariant) reply = fuzz::as_delivered(body);
  if (reply == nullptr) return 0;

  std::vector<probe::service_report> reports;
  reports.push_back(report_of(reply));
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  probe::add_services_json(b, reports);
  json_builder_end_object(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  gsize length = 0;
  g_autofree char *text = json_generator_to_data(gen, &length);

  if (!fuzz::is_strict_json(std::string_view(text, length))) {
    std::fprintf(stderr, "not JSON (%zu bytes): %s\n", static_cast<size_t>(length), text);
    __builtin_trap();
  }
  g_autoptr(JsonParser) parser = json_parser_new();
  if (!json_parser_load_from_data(parser, text, static_cast<gssize>(length), nullptr))
    __builtin_trap();
  return 0;
}
