// SPDX-License-Identifier: MIT
#include "environment.h"

#include <glib.h>

#include <algorithm>
#include <sstream>

#include "contract.h"
#include "contract_lines.h"

namespace vtest {

// A variable that is set but empty counts as unset.
std::string plugin_under_test() {
  const char *plugin = g_getenv("VELK_CASING_PLUGIN");
  return plugin && *plugin ? plugin : VELK_CASING_PLUGIN;
}

// Members are built in declaration order, and this depends on it: bus_ first, then sim_ with its
// address, then host_. Destruction runs backwards, so the plugin is cleaned up and unloaded while
// the bus and the services still exist.
environment::environment(const std::vector<std::string> &plugin_paths)
    : sim_(bus_.address()), host_(plugin_paths) {}

environment::environment(sim::private_bus::with_activation activation)
    : bus_(activation), sim_(bus_.address()), host_(plugin_under_test()) {}

// Reads the presence at the moment of the call, so the result matches the log only if no service
// has come or gone since the plugin reported.
std::vector<log_line> environment::first_report() const {
  using velk::contract::casd, velk::contract::io2d;
  return {sim_.casd_present() ? appeared_line(casd.bus_name) : no_name_line(casd.bus_name),
          sim_.io2d_present() ? appeared_line(io2d.bus_name) : no_name_line(io2d.bus_name)};
}

bool environment::first_report_seen() const {
  const auto log = captured_log();
  auto has = [&log](const log_line &line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  // Either line will do for a name, so the wait ends on a wrong report too and the comparison with
  // first_report() can then show it.
  auto reported = [&has](const char *name) {
    return has(appeared_line(name)) || has(no_name_line(name));
  };
  return reported(velk::contract::casd.bus_name) && reported(velk::contract::io2d.bus_name);
}

std::string environment::diagnostics(std::size_t newest) const {
  std::ostringstream out;
  std::vector<std::string> journal = sim_.journal();
  // The minimum keeps the unsigned start index below from wrapping: 10 lines with newest 60 give
  // keep 10 and start 0.
  const std::size_t keep = std::min(newest, journal.size());
  out << "--- simulator journal (newest " << keep << " of " << journal.size() << " lines)\n";
  for (std::size_t i = journal.size() - keep; i < journal.size(); ++i) {
    out << "  " << journal[i] << '\n';
  }
  std::vector<log_line> lines = captured_log();
  const std::size_t kept = std::min(newest, lines.size());
  out << "--- captured syslog (newest " << kept << " of " << lines.size() << " lines)\n";
  // Drops the oldest lines: of 100 with newest 60, the first 40 go.
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kept));
  out << format_log(lines);
  return out.str();
}

}  // namespace vtest
