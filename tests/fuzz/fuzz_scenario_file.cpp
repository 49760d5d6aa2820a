// SPDX-License-Identifier: MIT
// casing-sim's scenario file parser, and the file it writes back.
//
// Input: the text of a scenario file. Whatever parses must come back from
// scenario_text as a file that parses to the same text again, as `show` and
// a saved scenario rely on.
#include <cstdio>
#include <string>

#include "scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  casing_sim::scenario s;
  if (!casing_sim::parse_scenario(text, "fuzz.ini", s).empty()) return 0;
  const std::string written = casing_sim::scenario_text(s);
  casing_sim::scenario again;
  const casing_sim::problem refused = casing_sim::parse_scenario(written, "written.ini", again);
  if (!refused.empty()) {
    std::fprintf(stderr, "written, then refused: %s\n%s", refused.c_str(), written.c_str());
    __builtin_trap();
  }
  if (const std::string rewritten = casing_sim::scenario_text(again); rewritten != written) {
    std::fprintf(stderr, "written:\n%s\nwritten again:\n%s", written.c_str(), rewritten.c_str());
    __builtin_trap();
  }
  return 0;
}
