// SPDX-License-Identifier: MIT
// casing-sim's stdin commands, carried out against the simulated services
// on a private bus.
//
// Input: command lines, as a user types them on stdin. Each input starts
// from the default scenario. After every command, the scenario must still
// be one the services can serve: `show` writes it as a file that parses
// back, and a NumDetectors of another type is one that D-Bus can carry.
// `load` is left out: it names a file, which is the user's to choose.
#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "message_body.h"
#include "private_bus.h"
#include "scenario_file.h"
#include "wire.h"

namespace {

struct simulator {
  sim::private_bus bus;
  sim::services services{bus.address()};
  casing_sim::app app;
  simulator() {
    app.svc = &services;
    app.loop = g_main_loop_new(nullptr, FALSE);
  }
};

simulator &the_simulator() {
  static simulator *const s = [] {
    // What the commands print (help, show, ok lines) is not the fuzzer's.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    casing_sim::say_on(stdout);
    return new simulator;
  }();
  return *s;
}

bool names_load(const std::string &line) {
  g_auto(GStrv) argv = nullptr;
  int argc = 0;
  return g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr) && argc > 0 &&
         strcmp(argv[0], "load") == 0;
}

void check_servable(const casing_sim::scenario &s) {
  const std::string shown = casing_sim::scenario_text(s);
  casing_sim::scenario again;
  if (const auto p = casing_sim::parse_scenario(shown, "show", again); !p.empty()) {
    std::fprintf(stderr, "show wrote a file that is refused: %s\n%s", p.c_str(), shown.c_str());
    __builtin_trap();
  }
  if (s.count.other) {
    GVariant *value = s.count.other.get();
    g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new_tuple(&value, 1));
    g_autoptr(GVariant) delivered = vtest::as_delivered(body);
    if (delivered == nullptr) {
      std::fprintf(stderr, "NumDetectors of type %s, which no message can carry\n",
                   g_variant_get_type_string(value));
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simulator &sim = the_simulator();
  // Back to the default scenario when the last input changed it (a refused
  // command changes nothing, and most inputs are refused).
  static bool changed = true;
  if (changed) {
    sim.app.current = casing_sim::scenario{};
    casing_sim::apply(sim.services, sim.app.current);
    changed = false;
  }

  const std::string input(reinterpret_cast<const char *>(data), size);
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    // As the stdin reader hands a line on: stripped, blank lines and
    // comments skipped.
    g_autofree char *line = g_strstrip(g_strndup(input.data() + start, end - start));
    start = end + 1;
    if (*line == '\0' || *line == '#' || names_load(line)) continue;
    if (casing_sim::run_command(sim.app, line).empty()) changed = true;
    check_servable(sim.app.current);
  }
  return 0;
}
