// SPDX-License-Identifier: MIT
// A small host for running the plugin under valgrind: a private system bus,
// the simulated services in this process, the built plugin loaded as a host
// loads it, and one path of slot 5 exercised with its failure on the way:
//
//   --path=detectors  casd with detectors (and a failed GetDetectorStates,
//                     then casd vanishing and coming back)
//   --path=ports      casd at 0 detectors, io2d with casing ports (and a
//                     failed GetPortProps)
//
// Exits 0 when every answer was the expected one, 1 otherwise.
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "contract_lines.h"
#include "environment.h"
#include "records.h"
#include "service_data.h"

namespace {

constexpr int timeout_ms = 10000;  // valgrind is slow, the services are not hung

using vtest::record;

int failures = 0;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "valgrind host: FAILED: %s\n", what);
    ++failures;
  }
}

std::vector<record> values(const casing_plugin_api &api, int &result) {
  vtest::values_result got = vtest::get_values(api, CASING_TYPE, timeout_ms);
  result = got.result;
  return std::move(got.records);
}

void wait_count(vtest::plugin_host &host, int want, const char *what) {
  check(host.wait_until(
            what, [&] { return host.api().get_nr_of_items(CASING_TYPE, timeout_ms) == want; },
            std::chrono::seconds(60)),
        what);
}

// Slot 3 can give the awaited count from io2d before casd's link is up: wait
// for the plugin to have built both proxies.
void wait_both_up(vtest::plugin_host &host) {
  const vtest::log_line casd = vtest::appeared_line(sim::casd_bus_name);
  const vtest::log_line io2d = vtest::appeared_line(sim::io2d_bus_name);
  check(host.wait_until(
            "both links up",
            [&] { return vtest::count_lines(casd) >= 1 && vtest::count_lines(io2d) >= 1; },
            std::chrono::seconds(60)),
        "both links up");
}

void detectors_path(vtest::plugin_host &host, sim::services &sim) {
  const casing_plugin_api &api = host.api();
  sim.set_detectors({{"lid", true}, {"panel", false}});
  sim.casd_appear();
  sim.io2d_appear();
  wait_count(host, 2, "slot 3 to give casd's 2 detectors");
  check(api.get_supported_types(timeout_ms) == CASING_TYPE, "slot 2 gives the casing type");
  int n = 0;
  check(values(api, n) == std::vector<record>{{1, "lid", false}, {2, "panel", true}} && n == 2,
        "slot 5 gives both detectors");

  // A failed call falls back to io2d, which has no casing port.
  sim.set_detector_mode(sim::reply_mode::error);
  check(values(api, n).empty() && n == CASING_NO_DATA, "a failed GetDetectorStates gives no data");
  sim.set_detector_mode(sim::reply_mode::normal);

  // The proxy is released and built again.
  sim.casd_vanish();
  wait_count(host, CASING_NO_DATA, "slot 3 to see casd gone");
  sim.casd_appear();
  wait_count(host, 2, "slot 3 to see casd back");
  check(values(api, n).size() == 2 && n == 2, "slot 5 gives both detectors again");
}

void ports_path(vtest::plugin_host &host, sim::services &sim) {
  const casing_plugin_api &api = host.api();
  sim.set_num_detectors(vtest::num_detectors_value(0));
  sim.set_ports({vtest::casing_port("lid switch", false), vtest::plain_port("fan", true),
                 vtest::casing_port("panel switch", true)});
  sim.casd_appear();
  sim.io2d_appear();
  wait_both_up(host);
  wait_count(host, 2, "slot 3 to give io2d's 2 casing ports");
  check(api.get_supported_types(timeout_ms) == CASING_TYPE, "slot 2 gives the casing type");
  int n = 0;
  check(
      values(api, n) == std::vector<record>{{1, "lid switch", true}, {2, "panel switch", false}} &&
          n == 2,
      "slot 5 gives both casing ports");

  sim.set_port_mode(sim::reply_mode::error);
  check(values(api, n).empty() && n == 0, "a failed GetPortProps gives 0");
  sim.set_port_mode(sim::reply_mode::normal);
  check(values(api, n).size() == 2, "slot 5 gives both casing ports again");
}

}  // namespace

int main(int argc, char **argv) {
  g_autofree char *path = nullptr;
  const GOptionEntry entries[] = {
      {"path", 0, 0, G_OPTION_ARG_STRING, &path, "Path of slot 5 to exercise", "detectors|ports"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- run the plugin for valgrind");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    fprintf(stderr, "%s\n", error->message);
    return 2;
  }
  const std::string which = path ? path : "";
  if (which != "detectors" && which != "ports") {
    fprintf(stderr, "--path=detectors or --path=ports\n");
    return 2;
  }
  {
    vtest::environment env;
    check(env.host().init() == 0, "slot 0 gives 0");
    if (which == "detectors")
      detectors_path(env.host(), env.sim());
    else
      ports_path(env.host(), env.sim());
    env.host().cleanup();
  }
  printf("valgrind host: %s path: %s\n", which.c_str(), failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
