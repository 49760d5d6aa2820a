// SPDX-License-Identifier: MIT
#include "probe-services.h"

#include <algorithm>
#include <cstdio>

#include "probe-json.h"
#include "probe-text.h"

namespace probe {

namespace contract = velk::contract;

namespace {

gint64 us_since(gint64 start_us) {
  return g_get_monotonic_time() - start_us;
}

// The D-Bus name of error: the remote one, or the one GIO maps a local error
// to. A local timeout means no reply came in time, as NoReply does.
std::string error_name_of(const GError *error) {
  // The remote check comes first because GIO keeps a peer's own error name inside the message,
  // behind a prefix, and that name says more than the local code it was mapped to. The returned
  // string is ours to free; the std::string copies it before g_autofree does so.
  if (g_dbus_error_is_remote_error(error)) {
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    return name;
  }
  // A connection that closed is the bus's Disconnected.
  const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (timed_out || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    // Encoding reads just the domain and code, so a throwaway error in the G_DBUS_ERROR domain
    // yields the standard name, such as org.freedesktop.DBus.Error.NoReply for a timeout. Encoding
    // the G_IO_ERROR itself would give one of GIO's made-up names for unmapped errors. The empty
    // message is never read.
    g_autoptr(GError) named = g_error_new_literal(
        G_DBUS_ERROR, timed_out ? G_DBUS_ERROR_NO_REPLY : G_DBUS_ERROR_DISCONNECTED, "");
    g_autofree char *name = g_dbus_error_encode_gerror(named);
    return name;
  }
  g_autofree char *name = g_dbus_error_encode_gerror(error);
  return name;
}

std::string error_text_of(GError *error) {
  if (g_dbus_error_is_remote_error(error)) {
    // The message without the name that GIO puts in front of it.
    g_autoptr(GError) copy = g_error_copy(error);
    // Stripping edits the message in place and takes away the prefix by which GIO recognises a
    // remote error. Working on a copy leaves the caller's error fit for error_name_of, whichever
    // of the two runs first.
    g_dbus_error_strip_remote_error(copy);
    return copy->message;
  }
  return error->message;
}

// Calls member on the service, without a reply type, so that a reply of
// another type is seen as it came.
call_outcome call(GDBusConnection *conn, const contract::service_address &a, const char *interface,
                  const char *member, GVariant *args, const char *expected, int timeout_ms) {
  call_outcome out;
  out.member = member;
  out.expected = expected;
  g_autoptr(GError) error = nullptr;
  const gint64 start = g_get_monotonic_time();
  // With a reply type given, GIO would turn a mismatched reply into an error and the value would
  // be lost; nullptr lets it through to the comparison below. NO_AUTO_START keeps the question
  // from launching a service that is not running: its absence comes back as an error. A floating
  // args is consumed by the call.
  GVariant *reply =
      g_dbus_connection_call_sync(conn, a.bus_name, a.object_path, interface, member, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  out.us = us_since(start);
  if (!reply) {
    out.what = call_outcome::kind::error;
    out.error_name = error_name_of(error);
    out.error_message = error_text_of(error);
    return out;
  }
  out.value.reset(reply);
  out.signature = g_variant_get_type_string(reply);
  // The signatures must match exactly, as text. For Get, expected is the type of the property and
  // not of the "(v)" around it, so the verdict reached here is provisional until unbox_property
  // replaces it.
  out.what = out.signature == expected ? call_outcome::kind::reply : call_outcome::kind::wrong_type;
  return out;
}

}  // namespace

namespace {

// The property's own value and type in Get's reply, which boxes it.
void unbox_property(call_outcome &get) {
  // A failed Get has no value, so neither branch runs and its error stands. A reply other than
  // "(v)" keeps its value and signature as they came and is marked wrong_type. Otherwise inner is
  // a reference of its own, so it outlives the tuple that reset() releases, and the kind is
  // decided again from the unboxed type.
  if (get.value && g_variant_is_of_type(get.value.get(), G_VARIANT_TYPE("(v)"))) {
    GVariant *inner = nullptr;
    g_variant_get(get.value.get(), "(v)", &inner);
    get.value.reset(inner);
    get.signature = g_variant_get_type_string(inner);
    get.what = get.signature == contract::num_detectors_type ? call_outcome::kind::reply
                                                             : call_outcome::kind::wrong_type;
  } else if (get.value) {
    get.what = call_outcome::kind::wrong_type;
  }
}

// NumDetectors in GetAll's reply, as a proxy would cache it.
cached_property cached_from(const call_outcome &get_all) {
  cached_property c;
  c.us = get_all.us;
  // Taking child 0 and looking a key up in it is valid only once the reply is known to be
  // "(a{sv})". After an error or a wrong type the result is just "not present", still with the
  // time GetAll took.
  if (get_all.what != call_outcome::kind::reply) return c;
  g_autoptr(GVariant) all = g_variant_get_child_value(get_all.value.get(), 0);
  // Passing no expected type makes the lookup return the entry whatever its type, already out of
  // its variant box, so a property of the wrong type shows up as present with its real signature.
  // The returned reference passes to c.value.
  if (GVariant *v = g_variant_lookup_value(all, contract::num_detectors_property, nullptr)) {
    c.present = true;
    c.signature = g_variant_get_type_string(v);
    c.value.reset(v);
  }
  return c;
}

std::optional<int32_t> int32_of(GVariant *v) {
  // Reading an int32 from a variant of another type is a GLib critical, so a missing or mistyped
  // value becomes nullopt, which also lets ask_casd fall back from the cached value to Get's.
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(v);
}

}  // namespace

// The three calls run one after another and each has the whole timeout, so with 1000 ms a silent
// service can hold the caller for about 3 s. A failed call does not stop the later ones. They go
// to the well-known bus name; owner is only recorded for the output.
service_report ask_casd(GDBusConnection *conn, const std::string &owner, int timeout_ms) {
  const contract::service_address &a = contract::casd;
  service_report r;
  r.address = &a;
  r.owner = owner;

  // GetAll ourselves rather than through a proxy of our own, whose
  // construction would wait GIO's default 25 s for it whatever the timeout.
  call_outcome get_all = call(conn, a, contract::properties_interface, "GetAll",
                              g_variant_new("(s)", a.interface_name), "(a{sv})", timeout_ms);
  // Must run before the move below empties get_all. The cached value holds its own reference, so
  // it does not depend on where the reply goes.
  r.num_detectors_cached = cached_from(get_all);
  r.calls.push_back(std::move(get_all));

  call_outcome get = call(conn, a, contract::properties_interface, "Get",
                          g_variant_new("(ss)", a.interface_name, contract::num_detectors_property),
                          contract::num_detectors_type, timeout_ms);
  unbox_property(get);
  // The cached value wins when both are int32: with 4 from GetAll and 5 from Get, num_detectors is
  // 4. Get's value has to be unboxed by now, since int32_of would refuse the "(v)" tuple, and is
  // read before get is moved away.
  r.num_detectors = int32_of(r.num_detectors_cached.value.get());
  if (!r.num_detectors) r.num_detectors = int32_of(get.value.get());
  r.calls.push_back(std::move(get));

  call_outcome states = call(conn, a, a.interface_name, contract::get_detector_states_method,
                             nullptr, contract::get_detector_states_reply_type, timeout_ms);
  // An empty array sets pairs to 0, which is still an answer: against 3 announced detectors the
  // counts differ. An error or a wrong type leaves pairs unset, and then no comparison is made.
  if (states.what == call_outcome::kind::reply) {
    g_autoptr(GVariant) pairs = g_variant_get_child_value(states.value.get(), 0);
    r.pairs = g_variant_n_children(pairs);
  }
  r.calls.push_back(std::move(states));
  return r;
}

service_report ask_io2d(GDBusConnection *conn, const std::string &owner, int timeout_ms) {
  const contract::service_address &a = contract::io2d;
  service_report r;
  r.address = &a;
  r.owner = owner;
  r.calls.push_back(call(conn, a, a.interface_name, contract::get_port_props_method, nullptr,
                         contract::get_port_props_reply_type, timeout_ms));
  return r;
}

// ------------------------------------------------------------------ output

namespace {

// A full reference to v with every array in it cut to its first limit
// elements; cut tells whether one was.
GVariant *cut_to(GVariant *v, std::size_t limit, bool &cut) {
  if (!g_variant_is_container(v)) return g_variant_ref(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    g_autoptr(GVariant) inner = g_variant_get_variant(v);
    g_autoptr(GVariant) kept = cut_to(inner, limit, cut);
    return g_variant_ref_sink(g_variant_new_variant(kept));
  }
  const gsize n = g_variant_n_children(v);
  const bool array = g_variant_is_of_type(v, G_VARIANT_TYPE_ARRAY);
  // Only arrays can lose elements, because the type of a tuple, a dict entry or a maybe fixes its
  // members. With limit 2, a reply "(a(ii))" of five pairs stays a tuple of one member, whose
  // array now has two pairs, and cut becomes true. The recursion shares cut and never sets it back
  // to false.
  const gsize keep = array ? std::min<gsize>(n, limit) : n;
  cut = cut || keep < n;
  std::vector<GVariant *> children;
  for (gsize i = 0; i < keep; ++i) {
    g_autoptr(GVariant) child = g_variant_get_child_value(v, i);
    children.push_back(cut_to(child, limit, cut));
  }
  const GVariantType *type = g_variant_get_type(v);
  GVariant *out = nullptr;
  // The element type comes from v and not from the children, as GLib cannot infer it for an empty
  // array or for a maybe that holds nothing.
  if (array)
    out = g_variant_new_array(g_variant_type_element(type), children.data(), keep);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_MAYBE))
    out = g_variant_new_maybe(g_variant_type_element(type), keep ? children[0] : nullptr);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_DICT_ENTRY))
    out = g_variant_new_dict_entry(children[0], children[1]);
  else
    out = g_variant_new_tuple(children.data(), keep);
  // The constructors return a floating reference, made full here as the caller expects. They took
  // their own references to the children, so those that cut_to returned are dropped afterwards.
  g_variant_ref_sink(out);
  for (GVariant *child : children) g_variant_unref(child);
  return out;
}

// The number of elements of the value's array: the value itself, or the
// first array among the members of the reply's tuple.
std::optional<std::size_t> items_of(GVariant *v) {
  // Only direct members of a tuple are searched: "(ia(ii))" counts its second member, while an
  // array nested deeper is not found. A plain number has no count, which differs from a count of
  // 0.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_ARRAY)) return g_variant_n_children(v);
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE)) return std::nullopt;
  for (gsize i = 0; i < g_variant_n_children(v); ++i) {
    g_autoptr(GVariant) child = g_variant_get_child_value(v, i);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE_ARRAY)) return g_variant_n_children(child);
  }
  return std::nullopt;
}

// A value as --services prints it: its arrays cut to the first limit
// elements, and its item count.
struct bounded {
  variant_ptr value;
  std::optional<std::size_t> items;
  bool cut = false;
};

bounded bound(GVariant *v, std::size_t limit) {
  bounded b;
  if (!v) return b;
  // Counted on v before any cutting, so 64 elements under a limit of 10 still report 64.
  b.items = items_of(v);
  if (limit == SIZE_MAX)
    b.value.reset(g_variant_ref(v));  // all of it: no copy
  else
    b.value.reset(cut_to(v, limit, b.cut));
  return b;
}

// A value on one line of the table, cut short when long (the JSON has more).
std::string printed(GVariant *v, std::size_t limit) {
  // v must not be null; the callers print only outcomes that carry a value, or a cached property
  // that is present. The limit applies to the value's text before shown() escapes it and without
  // the head, so the finished line can be longer than 160 characters. Counting characters, not
  // bytes, keeps the cut from splitting a UTF-8 sequence.
  constexpr glong keep = 160;  // characters
  const bounded b = bound(v, limit);
  g_autofree char *text = g_variant_print(b.value.get(), FALSE);
  std::string head;
  // The item count describes the outer array only. If that fits the limit but an array inside it
  // was shortened, the second wording says so.
  if (b.items && *b.items > limit)
    head = std::to_string(*b.items) + " items, first " + std::to_string(limit) + ": ";
  else if (b.cut)
    head = "arrays cut to their first " + std::to_string(limit) + " items: ";
  if (g_utf8_strlen(text, -1) <= keep) return head + shown(text);
  *g_utf8_offset_to_pointer(text, keep) = '\0';
  return head + shown(text) + " ...";
}

const char *kind_key(call_outcome::kind k) {
  switch (k) {
    case call_outcome::kind::reply:
      return "reply";
    case call_outcome::kind::error:
      return "error";
    case call_outcome::kind::wrong_type:
      return "wrong-type";
  }
  return "?";
}

std::string outcome_text(const call_outcome &c, std::size_t limit) {
  switch (c.what) {
    case call_outcome::kind::reply:
      return printed(c.value.get(), limit) + " (" + c.signature + ")";
    case call_outcome::kind::error:
      return "error " + c.error_name + ": " + shown(c.error_message);
    case call_outcome::kind::wrong_type:
      return "wrong type " + c.signature + " (expected " + c.expected +
             "): " + printed(c.value.get(), limit);
  }
  return "?";
}

std::string call_label(const call_outcome &c) {
  return c.member == "Get" ? std::string("Get ") + contract::num_detectors_property : c.member;
}

void print_cached(const cached_property &c, std::size_t limit) {
  const std::string label = std::string(contract::num_detectors_property) + " cached";
  if (c.present)
    std::printf("    %-26s %s (%s)\n", label.c_str(), printed(c.value.get(), limit).c_str(),
                c.signature.c_str());
  else
    std::printf("    %-26s none\n", label.c_str());
}

// NumDetectors beside the pairs, when both are there: the plugin reads the
// first and builds records from the second.
void print_count_check(const service_report &r) {
  if (!r.num_detectors || !r.pairs) return;
  std::printf("    %-26s %d announced, %zu pairs%s\n", "count check", *r.num_detectors, *r.pairs,
              r.counts_differ() ? ": they differ" : "");
}

}  // namespace

void print_services(const std::vector<service_report> &reports, std::size_t limit) {
  std::printf("\ndirect   (asked beside the plugin)\n");
  for (const service_report &r : reports) {
    std::printf("  %s  %s\n", r.address->short_name, r.address->bus_name);
    std::printf("    %-26s %s\n", "owner", r.owner.empty() ? "none" : r.owner.c_str());
    for (const call_outcome &c : r.calls) {
      std::printf("    %-26s %s  %.1f ms\n", call_label(c).c_str(), outcome_text(c, limit).c_str(),
                  c.us / 1000.0);
      // Printed straight after GetAll because it is taken from that same reply and has no call or
      // time of its own.
      if (c.member == "GetAll") print_cached(r.num_detectors_cached, limit);
    }
    if (r.address == &contract::casd) print_count_check(r);
  }
}

namespace {

// The empty string as null.
const char *or_null(const std::string &value) {
  // The pointer belongs to value and is good only while that string lives unchanged. json_append
  // writes a null pointer as JSON null, so an absent error or signature is not mistaken for an
  // empty one.
  return value.empty() ? nullptr : value.c_str();
}

// "value", bounded, with "items" and "truncated".
void add_value(JsonBuilder *b, GVariant *v, std::size_t limit) {
  // All three members are written even without a value, so readers find the same keys after an
  // error: value and items null, truncated false. For 64 elements and a limit of 10, value has 10,
  // items says 64 and truncated is true.
  const bounded kept = bound(v, limit);
  json_builder_set_member_name(b, "value");
  if (kept.value)
    json_append_variant(b, kept.value.get());
  else
    json_builder_add_null_value(b);
  json_builder_set_member_name(b, "items");
  if (kept.items)
    json_builder_add_int_value(b, static_cast<int64_t>(*kept.items));
  else
    json_builder_add_null_value(b);
  json_append_bool(b, "truncated", kept.cut);
}

void add_call(JsonBuilder *b, const char *member, const call_outcome &c, std::size_t limit) {
  json_builder_set_member_name(b, member);
  json_builder_begin_object(b);
  json_append(b, "outcome", kind_key(c.what));
  json_append(b, "expected_signature", c.expected.c_str());
  json_append(b, "signature", or_null(c.signature));
  add_value(b, c.value.get(), limit);
  json_append(b, "error", or_null(c.error_name));
  json_append(b, "message", or_null(c.error_message));
  json_append_int(b, "us", c.us);
  json_builder_end_object(b);
}

// The member that holds call c.
const char *json_key(const call_outcome &c) {
  // The keys must differ within one service's object, since a repeated member name would replace
  // the earlier one. The last return serves io2d's single call, so another call added to either
  // service needs its own line here.
  if (c.member == "GetAll") return "get_all";
  if (c.member == "Get") return "num_detectors_get";
  if (c.member == contract::get_detector_states_method) return "get_detector_states";
  return "get_port_props";
}

void add_count_check(JsonBuilder *b, const service_report &r) {
  json_builder_set_member_name(b, "count_check");
  // The key stays with a null value when either count is missing, where the table leaves the line
  // out.
  if (!r.num_detectors || !r.pairs) {
    json_builder_add_null_value(b);
    return;
  }
  json_builder_begin_object(b);
  json_append_int(b, "num_detectors", *r.num_detectors);
  json_append_int(b, "pairs", static_cast<int64_t>(*r.pairs));
  json_append_bool(b, "differ", r.counts_differ());
  json_builder_end_object(b);
}

}  // namespace

// Needs an object open in b and leaves it open for further members. An empty reports gives
// "direct" as an empty object.
void add_services_json(JsonBuilder *b, const std::vector<service_report> &reports,
                       std::size_t limit) {
  json_builder_set_member_name(b, "direct");
  json_builder_begin_object(b);
  for (const service_report &r : reports) {
    json_builder_set_member_name(b, r.address->short_name);
    json_builder_begin_object(b);
    json_append(b, "bus_name", r.address->bus_name);
    json_append(b, "owner", or_null(r.owner));
    if (r.address == &contract::casd) {
      const cached_property &c = r.num_detectors_cached;
      json_builder_set_member_name(b, "num_detectors_cached");
      json_builder_begin_object(b);
      json_append_bool(b, "present", c.present);
      json_append(b, "signature", or_null(c.signature));
      add_value(b, c.value.get(), limit);
      json_append_int(b, "us", c.us);
      json_builder_end_object(b);
    }
    for (const call_outcome &c : r.calls) add_call(b, json_key(c), c, limit);
    if (r.address == &contract::casd) add_count_check(b, r);
    json_builder_end_object(b);
  }
  json_builder_end_object(b);
}

}  // namespace probe
