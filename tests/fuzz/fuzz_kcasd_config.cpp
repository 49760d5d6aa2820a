// SPDX-License-Identifier: MIT
// kcasd's key file parser.
//
// Input: the text of a key file. A refusal is one line that names what is
// wrong; an accepted file has a named detector with a source for every group.
#include <cstdio>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  const auto c = kcasd::parse_config(text, error);
  if (!c) {
    if (error.empty() || error.find('\n') != std::string::npos) {
      std::fprintf(stderr, "refused with \"%s\"\n", error.c_str());
      __builtin_trap();
    }
    return 0;
  }
  if (c->detectors.empty()) __builtin_trap();
  for (const auto &d : c->detectors)
    if (d.name.empty() || d.name.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
