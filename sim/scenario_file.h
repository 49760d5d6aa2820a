// SPDX-License-Identifier: MIT
// Scenario files (key files, see sim/scenarios/): read into a scenario, and
// a scenario written back as one.
#pragma once

#include <string>

#include "scenario.h"

namespace casing_sim {

// Parses text (named name in messages) into out. On failure returns one
// message naming name and the line where one is known ("f.ini:3: [casd]
// mode: ..."), and leaves out as it was.
problem parse_scenario(const std::string &text, const std::string &name, scenario &out);
// The same from the file at path.
problem read_scenario_file(const std::string &path, scenario &out);

// The scenario as a key file that parse_scenario takes back.
std::string scenario_text(const scenario &s);

}  // namespace casing_sim
