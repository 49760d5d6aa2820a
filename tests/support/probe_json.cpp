// SPDX-License-Identifier: MIT
#include "probe_json.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vtest {

// Loads the text with json-glib, refuses what that parser lets through but JSON forbids, then
// copies member by member into out. A failed ASSERT returns at once, so out may be left partly
// filled, while a failed EXPECT lets the reading go on. Strings are copied, so out does not depend
// on the parser's life. Records are appended, so out must come in with none.
void parse_probe_json(const std::string &text, probe_answer &out, JsonParser *parser) {
  g_autoptr(JsonParser) own = json_parser_new();
  if (parser == nullptr) parser = own;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(json_parser_load_from_data(parser, text.c_str(), -1, &error))
      << "not JSON: " << error->message << "\n"
      << text;
  // json-glib reads raw control characters in a string; JSON forbids them,
  // and the probe's text has none but its line breaks.
  const auto raw =
      std::find_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 && c != '\n'; });
  ASSERT_EQ(raw, text.end()) << "raw control character " << int(*raw) << " at "
                             << raw - text.begin() << ":\n"
                             << text;
  JsonNode *root = json_parser_get_root(parser);
  ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root));
  JsonObject *o = json_node_get_object(root);
  // Checked before any getter runs, as json-glib's getters expect the member to exist; bus_message
  // may be null but must be there.
  for (const char *member :
       {"plugin", "bus", "bus_message", "settled", "services", "types", "casing_supported",
        "not_ready", "items", "result", "status", "records"})
    ASSERT_TRUE(json_object_has_member(o, member)) << "no member " << member;
  out.plugin = json_object_get_string_member(o, "plugin");
  out.bus = json_object_get_string_member(o, "bus");
  // A null member would yield a null char pointer, from which std::string must not be made.
  if (!json_object_get_null_member(o, "bus_message"))
    out.bus_message = json_object_get_string_member(o, "bus_message");
  out.settled = json_object_get_boolean_member(o, "settled");
  JsonObject *services = json_object_get_object_member(o, "services");
  ASSERT_TRUE(services);
  out.casd = json_object_get_string_member(services, "casd");
  out.io2d = json_object_get_string_member(services, "io2d");
  out.types = json_object_get_int_member(o, "types");
  EXPECT_EQ(json_object_get_boolean_member(o, "casing_supported"), out.types == 0x20);
  // types is 64 bits wide, so 0x80000000 stays the positive 2147483648 and compares equal.
  EXPECT_EQ(json_object_get_boolean_member(o, "not_ready"), out.types == 0x80000000);
  out.items = json_object_get_int_member(o, "items");
  out.result = json_object_get_int_member(o, "result");
  out.status = json_object_get_string_member(o, "status");
  JsonArray *records = json_object_get_array_member(o, "records");
  ASSERT_TRUE(records);
  for (guint i = 0; i < json_array_get_length(records); ++i) {
    JsonObject *r = json_array_get_object_element(records, i);
    ASSERT_TRUE(r);
    out.records.push_back({static_cast<int32_t>(json_object_get_int_member(r, "index")),
                           json_object_get_string_member(r, "name"),
                           json_object_get_boolean_member(r, "state") != FALSE});
  }
  // A result of 2 needs two records; -1 counts as 0 and needs none.
  EXPECT_EQ(out.result > 0 ? out.result : 0, static_cast<int64_t>(out.records.size()));
}

}  // namespace vtest
