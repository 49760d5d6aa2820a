// SPDX-License-Identifier: MIT
// casd: its detectors, NumDetectors and the Properties calls on it.
#include "services_state.h"

namespace sim {

// Keeps casd's reply body and its NumDetectors property, and answers the Properties calls on it.
// set_detectors and set_num_detectors first store what the value depends on and then call publish,
// which works it out through num_detectors_value, compares it with published, and stores and
// signals it only if it differs. on_properties never works the value out again: it answers from
// published, so a read agrees with the last publish. A setter that changes an input without
// calling publish afterwards would leave clients with the old value.
void services::state::set_detectors(std::vector<detector> detectors) {
  GVariantBuilder b;
  // Giving the type here lets an empty detector list still build a valid, empty a(sb).
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sb)"));
  for (const auto &d : detectors) {
    GVariant *pair[] = {g_variant_new_string(d.name.c_str()), g_variant_new_boolean(d.value)};
    g_variant_builder_add_value(&b, g_variant_new_tuple(pair, 2));
  }
  GVariant *array = g_variant_builder_end(&b);
  // A D-Bus body is a tuple, so the array is wrapped into (a(sb)).
  casd.body = take(g_variant_new_tuple(&array, 1));
  detector_count = detectors.size();
  note("casd: %s set", how_many(detector_count, "detector").c_str());
  publish();
}

// Null stands for "no such property". With follow_detectors, three detectors give int32 3; with
// value, the detectors play no part.
variant_ptr services::state::num_detectors_value() const {
  switch (nd_kind) {
    case num_detectors::kind::follow_detectors:
      return take(g_variant_new_int32(static_cast<int32_t>(detector_count)));
    case num_detectors::kind::value:
      return take(g_variant_new_int32(nd_value));
    case num_detectors::kind::absent:
      return nullptr;
    case num_detectors::kind::other_type:
      return nd_other ? share(nd_other) : take(g_variant_new_string("not a number"));
  }
  return nullptr;
}

void services::state::set_num_detectors(num_detectors n) {
  nd_kind = n.what;
  nd_value = n.value;
  nd_other = take(n.other);
  publish();
}

// Publishes NumDetectors anew; tells the clients if it changed while casd
// is on the bus, and makes sure the signal has left before returning.
void services::state::publish() {
  variant_ptr now = num_detectors_value();
  // g_variant_equal must not get a null, hence the two separate cases. It compares types too, so
  // going from int32 3 to uint32 3 counts as a change.
  const bool same =
      (!now && !published) || (now && published && g_variant_equal(now.get(), published.get()));
  if (same) return;
  // Stored before the ownership check, so a change made off the bus is what later reads return.
  published = std::move(now);
  if (!casd.owned) {
    note("casd: NumDetectors -> %s (not on the bus)", print(published.get()).c_str());
    return;
  }
  GVariantBuilder changed, invalidated;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_init(&invalidated, G_VARIANT_TYPE_STRING_ARRAY);
  // A property that has gone has no value to send, so its name goes into the invalidated list
  // instead.
  if (published)
    g_variant_builder_add(&changed, "{sv}", num_detectors_name, published.get());
  else
    g_variant_builder_add(&invalidated, "s", num_detectors_name);
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_emit_signal(
          casd.conn, nullptr, casd_object_path, properties_interface, "PropertiesChanged",
          g_variant_new("(sa{sv}as)", casd_interface, &changed, &invalidated), &error) ||
      !g_dbus_connection_flush_sync(casd.conn, nullptr, &error)) {
    note("casd: PropertiesChanged not sent: %s", error->message);
    return;
  }
  note("casd: NumDetectors -> %s, PropertiesChanged sent", print(published.get()).c_str());
}

void services::state::set_properties_mode(reply_mode mode, unsigned delay_ms) {
  props_mode = mode;
  props_delay_ms = delay_ms;
  note("casd: Properties mode %s, delay %u ms", mode_name(mode), delay_ms);
  // Calls held under hang stay in props_held until another mode is set; setting hang again keeps
  // them.
  if (mode != reply_mode::hang) drop_held_properties();
}

// Replaces the number still to fail rather than adding to it.
void services::state::fail_next_property_reads(unsigned n) {
  props_fail_next = n;
  note("casd: the next %u Properties reads fail", n);
}

void services::state::on_properties(const char *sender, const char *method, GVariant *parameters,
                                    invocation_ptr inv) {
  {
    std::lock_guard lock(mu);
    ++counts.get_properties;
  }
  // Set: NumDetectors is read-only, so GDBus refuses before we are asked.
  const bool get = g_str_equal(method, "Get");
  if (!get && !g_str_equal(method, "GetAll")) {
    g_dbus_method_invocation_return_dbus_error(
        inv.release(), "org.freedesktop.DBus.Error.PropertyReadOnly", "Read-only property");
    return;
  }
  const char *member = get ? "Properties.Get" : "Properties.GetAll";
  answer a{member, props_mode, nullptr, error_message};
  // Counted failures come before the mode, even hang, and go out through send without
  // props_delay_ms. After fail_next_property_reads(2), two reads fail and the third follows
  // props_mode; a refused Set does not use one up.
  if (props_fail_next > 0) {
    --props_fail_next;
    a.mode = reply_mode::error;
    note("casd: %s from %s (failing, %u more to fail)", member, sender, props_fail_next);
    send(which::casd, std::move(inv), a);
    return;
  }
  note("casd: %s from %s (%s) -> NumDetectors %s", member, sender, mode_name(props_mode),
       print(published.get()).c_str());
  switch (props_mode) {
    case reply_mode::hang:
      // Moving the invocation into props_held leaves the caller without a reply, so this case
      // returns instead of reaching answer_after.
      props_held.push_back(std::move(inv));
      return;
    case reply_mode::error:
      break;
    case reply_mode::wrong_type:
      // A reply of another signature than the method's, as for the methods.
      a.body = share(default_wrong);
      break;
    case reply_mode::normal:
      // GDBus has already checked the interface, the property and its access.
      if (get) {
        const char *name = nullptr;
        g_variant_get(parameters, "(&s&s)", nullptr, &name);
        if (!published || !g_str_equal(name, num_detectors_name)) {
          a.mode = reply_mode::error;
          a.error_name = "org.freedesktop.DBus.Error.InvalidArgs";
          a.message = "No such property";
          break;
        }
        // Get returns (v), so the value is boxed in a variant before it goes into the tuple.
        GVariant *boxed = g_variant_new_variant(published.get());
        a.body = take(g_variant_new_tuple(&boxed, 1));
      } else {
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE_VARDICT);
        // With nothing published GetAll still succeeds, with an empty dictionary, where Get gives
        // an error.
        if (published) g_variant_builder_add(&all, "{sv}", num_detectors_name, published.get());
        a.body = take(g_variant_new("(a{sv})", &all));
      }
      break;
  }
  answer_after(which::casd, props_delay_ms, std::move(inv), std::move(a));
}

}  // namespace sim
