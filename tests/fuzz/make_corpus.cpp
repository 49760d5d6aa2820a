// SPDX-License-Identifier: MIT
// Writes the reply seeds of tests/fuzz/corpus: the simulated services, set
// up with the tests' service data, are asked over a private bus as the
// plugin asks them, and each reply is written as the input its target takes;
// and the reply targets' dictionary, replies.dict.
//
//   fuzz_make_corpus DIR    (DIR: tests/fuzz/corpus)
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "contract.h"
#include "private_bus.h"
#include "service_data.h"
#include "sim_services.h"

namespace {

namespace contract = velk::contract;
using vtest::casing_port;
using vtest::plain_port;

// A name of length bytes, readable in a finding: its length, then letters.
std::string long_name(const char *stem, std::size_t length) {
  std::string name = std::string(stem) + "-" + std::to_string(length) + "-";
  while (name.size() < length) name += static_cast<char>('a' + name.size() % 26);
  return name;
}

// What Properties.GetAll answers, and a proxy loads its cache from.
constexpr char properties_reply_type[] = "(a{sv})";

// Which reply a seed is for: the others stay as the services start.
enum class reply { detectors, ports, properties };

// Builds corpus files from a table of service states. For each row, main applies setup to the
// simulated services, makes the one call that the row's reply kind selects, and writes the answer
// twice for that kind's target and twice more for probe_json, so nine rows give 36 files. All rows
// share one services object, in table order. A failed call or write ends the run with status 1,
// leaving the files written so far.
struct seed {
  // Becomes a file name under the target's directory and under probe_json, so it must be unique in
  // the whole table, not just within one reply kind.
  const char *label;
  reply of;
  std::function<void(sim::services &)> setup;
};

const seed seeds[] = {
    {"two_detectors", reply::detectors,
     [](sim::services &s) {
       s.set_detectors({{"front-cover", false}, {"rear-cover", true}});
     }},
    {"no_detectors", reply::detectors, [](sim::services &s) { s.set_detectors({}); }},
    // Names of 1 KiB and more, past any buffer a reader might copy a name
    // through; the two forms stay within run.sh's -max_len.
    {"long_names", reply::detectors,
     [](sim::services &s) {
       s.set_detectors(
           {{long_name("front-cover", 1024), false}, {long_name("rear-cover", 2800), true}});
     }},
    {"one_casing_port", reply::ports,
     [](sim::services &s) { s.set_ports({casing_port("casing0", false)}); }},
    {"two_casing_ports", reply::ports,
     [](sim::services &s) {
       s.set_ports({plain_port("gpio0", true), casing_port("casing0", true),
                    plain_port("gpio1", false), casing_port("casing1", false)});
     }},
    {"long_port_names", reply::ports,
     [](sim::services &s) {
       sim::port long_casing = casing_port(long_name("casing0", 1024), false);
       long_casing.labels.front().text = long_name("casing-lid", 1024);
       s.set_ports({plain_port(long_name("gpio0", 1024), true), long_casing});
     }},
    {"no_casing_port", reply::ports,
     [](sim::services &s) {
       s.set_ports({plain_port("gpio0", true), plain_port("gpio1", false)});
     }},
    {"count_2", reply::properties,
     [](sim::services &s) { s.set_num_detectors(vtest::num_detectors_value(2)); }},
    {"count_negative", reply::properties,
     [](sim::services &s) { s.set_num_detectors(vtest::num_detectors_value(-1)); }},
    {"count_absent", reply::properties,
     [](sim::services &s) { s.set_num_detectors(vtest::num_detectors_absent()); }},
    {"count_long_string", reply::properties,
     [](sim::services &s) {
       s.set_num_detectors(vtest::num_detectors_other(
           g_variant_new_string(long_name("NumDetectors", 1024).c_str())));
     }},
    {"count_uint32", reply::properties,
     [](sim::services &s) {
       s.set_num_detectors(vtest::num_detectors_other(g_variant_new_uint32(3)));
     }},
};

// Returns the reply as a reference the caller owns, and never null, since a failure exits.
// Floating args are consumed by the call. The reply's type is not checked, and the wait ends after
// 10 seconds.
GVariant *ask(GDBusConnection *bus, const contract::service_address &a, const char *interface,
              const char *member, GVariant *args) {
  g_autoptr(GError) error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(bus, a.bus_name, a.object_path, interface, member, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "fuzz_make_corpus: %s: %s\n", member, error->message);
    std::exit(1);
  }
  return reply;
}

void write_file(const std::string &path, const std::string &bytes) {
  g_autoptr(GError) error = nullptr;
  // Creates or replaces the file but makes no directories, so DIR must already hold one for each
  // target. The length is passed because serialised data can contain NUL bytes.
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", error->message);
    std::exit(1);
  }
}

// Each value twice, in the two forms the targets read (wire.h): as data,
// and as GVariant text (with its types when the target takes any type).
void write(const std::string &dir, const std::string &target, const std::string &label,
           const std::string &prefix, GVariant *value, bool any_type = false) {
  const std::string path = dir + "/" + target + "/" + label;
  // With no fixed type, the data form must carry its own, so the value is wrapped in a "v". The
  // text form below prints the bare value.
  g_autoptr(GVariant) boxed = any_type ? g_variant_ref_sink(g_variant_new_variant(value)) : nullptr;
  GVariant *data = any_type ? boxed : value;
  write_file(path, prefix + std::string(static_cast<const char *>(g_variant_get_data(data)),
                                        g_variant_get_size(data)));
  // Type annotations are needed when the parser is given no type: it cannot infer one for a bare
  // "[]", and takes a plain 3 as int32.
  g_autofree char *text = g_variant_print(value, any_type);
  write_file(path + "_text", prefix + text);
}

// Each type string in type, itself first, into out (once each).
void add_types(const GVariantType *type, std::vector<std::string> &out) {
  const std::string text(g_variant_type_peek_string(type), g_variant_type_get_string_length(type));
  if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  if (g_variant_type_is_array(type) || g_variant_type_is_maybe(type)) {
    add_types(g_variant_type_element(type), out);
  } else if (g_variant_type_is_tuple(type) || g_variant_type_is_dict_entry(type)) {
    for (const GVariantType *t = g_variant_type_first(type); t; t = g_variant_type_next(t))
      add_types(t, out);
  }
}

// libFuzzer's dictionary of the replies (run.sh -dict): their type strings
// and those of their parts, which a "v"'s data ends with and GVariant text
// writes after '@', and the names the readers look for.
void write_dictionary(const std::string &path) {
  std::vector<std::string> types;
  for (const char *reply : {contract::get_detector_states_reply_type,
                            contract::get_port_props_reply_type, properties_reply_type})
    add_types(G_VARIANT_TYPE(reply), types);
  std::string dict = "# Written by fuzz_make_corpus: the replies' type strings and names.\n";
  for (const std::string &t : types) {
    if (t.size() == 1) continue;  // single bytes the fuzzer finds by itself
    dict += "\"" + t + "\"\n\"@" + t + "\"\n";
  }
  for (const char *name : {contract::num_detectors_property, contract::casing_label_prefix})
    dict += std::string("\"") + name + "\"\n";
  write_file(path, dict);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  sim::private_bus bus;
  sim::services services(bus.address());
  services.casd_appear();
  services.io2d_appear();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) conn = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", error->message);
    return 1;
  }
  for (const seed &s : seeds) {
    s.setup(services);
    g_autoptr(GVariant) value = nullptr;
    switch (s.of) {
      case reply::detectors:
        value = ask(conn, contract::casd, contract::casd.interface_name,
                    contract::get_detector_states_method, nullptr);
        // One byte first: the count the plugin holds is the reply's own.
        write(dir, "detector_reply", s.label, std::string(1, '\1'), value);
        break;
      case reply::ports:
        value = ask(conn, contract::io2d, contract::io2d.interface_name,
                    contract::get_port_props_method, nullptr);
        write(dir, "port_reply", s.label, "", value);
        break;
      case reply::properties:
        value = ask(conn, contract::casd, contract::properties_interface, "GetAll",
                    g_variant_new("(s)", contract::casd.interface_name));
        write(dir, "get_all", s.label, "", value);
        break;
    }
    write(dir, "probe_json", s.label, "", value, true);
  }
  write_dictionary(dir + "/replies.dict");
  return 0;
}
