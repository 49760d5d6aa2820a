// SPDX-License-Identifier: MIT
// What casing-probe --json prints, read back for the suites that run it.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace vtest {

struct probe_answer {
  std::string plugin;
  std::string bus;
  std::string bus_message;  // "" for null
  bool settled = false;
  std::string casd, io2d;
  int64_t types = -1;
  int64_t items = 0;
  int64_t result = 0;
  std::string status;
  std::vector<record> records;
};

// Reads the probe's document into out, failing the test (GoogleTest
// assertions: call with ASSERT_NO_FATAL_FAILURE) when a member is missing or
// the members disagree with each other. parser, when given, keeps the
// document for a look at members that probe_answer does not hold.
void parse_probe_json(const std::string &text, probe_answer &out, JsonParser *parser = nullptr);

}  // namespace vtest
