// Simulated casd and io2d. Everything that touches the bus or the services'
// data runs in the simulator's own thread; callers hand work to it through a
// task queue and wait for it to be done.
#include "sim_services.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "sim_interfaces_xml.h"

namespace sim {
namespace {

using velk::contract::properties_interface;
constexpr const char *num_detectors_name = velk::contract::num_detectors_property;
// Bounds the simulator's own calls to the bus daemon, so a dead daemon cannot
// hang a test forever.
constexpr int bus_call_timeout_ms = 10000;
// Benchmarks and stress tests make millions of calls; keep the newest lines.
constexpr std::size_t journal_limit = 10000;

// DBUS_NAME_FLAG_DO_NOT_QUEUE and the replies of RequestName / ReleaseName.
constexpr guint32 name_flag_do_not_queue = 4;
constexpr guint32 request_primary_owner = 1;
constexpr guint32 request_already_owner = 4;
constexpr guint32 release_released = 1;

// Owning pointers for members and containers (g_autoptr is for locals).
template <typename T, void (*release)(T *)>
struct glib_release {
  void operator()(T *p) const noexcept { release(p); }
};
template <typename T, void (*release)(T *)>
using glib_ptr = std::unique_ptr<T, glib_release<T, release>>;

using variant_ptr = glib_ptr<GVariant, g_variant_unref>;
using context_ptr = glib_ptr<GMainContext, g_main_context_unref>;
using loop_ptr = glib_ptr<GMainLoop, g_main_loop_unref>;
using node_ptr = glib_ptr<GDBusNodeInfo, g_dbus_node_info_unref>;

void destroy_source(GSource *s) {
  g_source_destroy(s);
  g_source_unref(s);
}
// Owns an attached source: dropping it also takes it off its context.
using source_ptr = glib_ptr<GSource, destroy_source>;

struct object_unref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
using invocation_ptr = std::unique_ptr<GDBusMethodInvocation, object_unref>;

// Takes a floating reference or adds one to a fixed value.
variant_ptr take(GVariant *v) {
  return variant_ptr(v ? g_variant_ref_sink(v) : nullptr);
}

variant_ptr share(const variant_ptr &v) {
  return variant_ptr(v ? g_variant_ref(v.get()) : nullptr);
}

// A reply body must be a tuple; anything else is sent as a 1-tuple of itself.
variant_ptr as_body(GVariant *v) {
  variant_ptr owned = take(v);
  if (!owned || g_variant_is_of_type(owned.get(), G_VARIANT_TYPE_TUPLE)) return owned;
  GVariant *child = owned.get();
  return take(g_variant_new_tuple(&child, 1));
}

const char *mode_name(reply_mode m) {
  switch (m) {
    case reply_mode::normal:
      return "normal";
    case reply_mode::error:
      return "error";
    case reply_mode::wrong_type:
      return "wrong_type";
    case reply_mode::hang:
      return "hang";
  }
  return "?";
}

std::string print(GVariant *v) {
  if (!v) return "(absent)";
  g_autofree char *text = g_variant_print(v, TRUE);
  return text;
}

// ------------------------------------------------------------------- services

enum class which { casd, io2d };

const char *short_name(which w) {
  return w == which::casd ? "casd" : "io2d";
}

// One service as the simulator answers for it, on a connection of its own as
// real services are: the bus applies its send rules per receiving connection,
// so one shared connection would let a call through on the other's rule.
// Sim thread only (conn, registration and unique_name are fixed once the
// constructor has returned).
struct endpoint {
  endpoint(which w, const char *name, const char *path, const char *member)
      : id(w), bus_name(name), object_path(path), method(member) {}
  which id;
  const char *bus_name;
  const char *object_path;
  const char *method;
  GDBusConnection *conn = nullptr;  // owned; unreferenced by the sim thread as it ends
  guint registration = 0;
  std::string unique_name;
  reply_mode mode = reply_mode::normal;
  unsigned delay_ms = 0;
  bool owned = false;
  variant_ptr body;                  // normal reply, rebuilt when the data change
  variant_ptr raw;                   // wrong_type reply, if set
  std::vector<invocation_ptr> held;  // calls received in hang mode
};

// What to answer to one call.
struct answer {
  const char *method;  // for the journal
  reply_mode mode;     // normal or wrong_type: body; error: error_name and message
  variant_ptr body;
  std::string message;
  const char *error_name = sim_error_name;
};

}  // namespace

struct services::state {
  // Written by the sim thread before the constructor returns, then fixed.
  context_ptr context{g_main_context_new()};
  GMainContext *const ctx = context.get();
  loop_ptr loop{g_main_loop_new(ctx, FALSE)};
  node_ptr node;
  std::thread thread;
  const gint64 started_us = g_get_monotonic_time();

  // Sim thread only.
  endpoint casd{which::casd, casd_bus_name, casd_object_path,
                velk::contract::get_detector_states_method};
  endpoint io2d{which::io2d, io2d_bus_name, io2d_object_path,
                velk::contract::get_port_props_method};
  // How casd answers Properties.Get and GetAll.
  reply_mode props_mode = reply_mode::normal;
  unsigned props_delay_ms = 0;
  unsigned props_fail_next = 0;            // answered with the error before props_mode applies
  std::vector<invocation_ptr> props_held;  // calls received in hang mode
  std::size_t detector_count = 0;
  num_detectors::kind nd_kind = num_detectors::kind::follow_detectors;
  int32_t nd_value = 0;
  variant_ptr nd_other;
  variant_ptr published;  // NumDetectors as last published; null: absent
  std::string error_message = "Simulated failure";
  variant_ptr default_wrong = take(g_variant_new("(s)", "not the reply you expected"));
  struct delayed {
    state *st;
    which id;
    invocation_ptr invocation;
    answer what;
    source_ptr timer;
  };
  std::map<delayed *, std::unique_ptr<delayed>> delayed_replies;
  bool shutting_down = false;

  // Any thread.
  std::atomic<bool> casd_owned{false};
  std::atomic<bool> io2d_owned{false};
  mutable std::mutex mu;  // guards counts, lines, dropped_lines, last_error
  call_counts counts;
  std::string last_error;  // of the latest name change, "" if it succeeded
  std::deque<std::string> lines;
  std::size_t dropped_lines = 0;

  // Work handed to the sim thread.
  struct task {
    std::function<void()> fn;
    bool done = false;  // guarded by task_mu
  };
  std::mutex task_mu;
  std::condition_variable task_cv;
  std::deque<task *> tasks;  // guarded by task_mu

  state() = default;
  state(const state &) = delete;
  state &operator=(const state &) = delete;

  endpoint &ep(which w) { return w == which::casd ? casd : io2d; }

  void note(const char *fmt, ...) G_GNUC_PRINTF(2, 3) {
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    const double t = static_cast<double>(g_get_monotonic_time() - started_us) / 1e6;
    g_autofree char *line = g_strdup_printf("%9.3f %s", t, text);
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    if (lines.size() > journal_limit) {
      lines.pop_front();
      ++dropped_lines;
    }
  }

  // Runs fn in the sim thread and returns when it is done there.
  void run(std::function<void()> fn) {
    if (g_main_context_is_owner(ctx)) {
      fn();
      return;
    }
    task t{std::move(fn)};
    {
      std::lock_guard lock(task_mu);
      tasks.push_back(&t);
    }
    GSource *source = g_idle_source_new();
    // Not starved by a flood of incoming calls.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_tasks, this, nullptr);
    g_source_attach(source, ctx);
    g_source_unref(source);
    std::unique_lock lock(task_mu);
    task_cv.wait(lock, [&t] { return t.done; });
  }

  static gboolean run_tasks(gpointer data) noexcept {
    auto *st = static_cast<state *>(data);
    for (;;) {
      task *t = nullptr;
      {
        std::lock_guard lock(st->task_mu);
        if (st->tasks.empty()) break;
        t = st->tasks.front();
        st->tasks.pop_front();
      }
      t->fn();
      {
        std::lock_guard lock(st->task_mu);
        t->done = true;
      }
      st->task_cv.notify_all();
    }
    return G_SOURCE_REMOVE;
  }

  // ------------------------------------------------------------- sim thread

  void thread_main(const std::string &address, std::mutex &ready_mu,
                   std::condition_variable &ready_cv, bool &ready) {
    pthread_setname_np(pthread_self(), "casing-sim");
    g_main_context_push_thread_default(ctx);
    connect(address);
    {
      // Notified under the lock: the waiter's condition variable is gone as
      // soon as it sees ready.
      std::lock_guard lock(ready_mu);
      ready = true;
      ready_cv.notify_all();
    }
    g_main_loop_run(loop.get());
    // Finish what GDBus queued for us before the close (the closed signal,
    // calls dispatched late); handlers drop any call now.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_clear_object(&casd.conn);
    g_clear_object(&io2d.conn);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  }

  void connect(const std::string &address) {
    g_autoptr(GError) error = nullptr;
    node.reset(g_dbus_node_info_new_for_xml(interfaces_xml, &error));
    if (!node) g_error("sim: interfaces.xml: %s", error->message);
    connect(address, casd, casd_interface);
    connect(address, io2d, io2d_interface);
    set_detectors({});
    set_ports({}, 0);
  }

  void connect(const std::string &address, endpoint &e, const char *interface_name) {
    g_autoptr(GError) error = nullptr;
    e.conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!e.conn) g_error("sim: cannot connect to %s: %s", address.c_str(), error->message);
    g_dbus_connection_set_exit_on_close(e.conn, FALSE);
    e.unique_name = g_dbus_connection_get_unique_name(e.conn);

    // get_property is left out on casd, so that Get and GetAll come to
    // method_call: GDBus would check the value's type against the XML and
    // refuse the other-type NumDetectors that tests ask for.
    static const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node.get(), interface_name);
    if (!info) g_error("sim: interfaces.xml lacks %s", interface_name);
    e.registration = g_dbus_connection_register_object(e.conn, e.object_path, info, &vtable, this,
                                                       nullptr, &error);
    if (!e.registration) g_error("sim: cannot register %s: %s", short_name(e.id), error->message);
    note("%s: connected to %s as %s", short_name(e.id), address.c_str(), e.unique_name.c_str());
  }

  void shutdown() {
    shutting_down = true;
    vanish(casd);
    vanish(io2d);
    drop_all_delayed();
    for (endpoint *e : {&casd, &io2d}) {
      g_dbus_connection_unregister_object(e->conn, e->registration);
      g_autoptr(GError) error = nullptr;
      if (!g_dbus_connection_close_sync(e->conn, nullptr, &error))
        note("%s: close: %s", short_name(e->id), error->message);
    }
    g_main_loop_quit(loop.get());
  }

  void set_last_error(std::string text) {
    std::lock_guard lock(mu);
    last_error = std::move(text);
  }

  static GVariant *bus_call(GDBusConnection *conn, const char *method, GVariant *args,
                            GError **error) {
    return g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                       G_DBUS_CALL_FLAGS_NONE, bus_call_timeout_ms, nullptr, error);
  }

  void appear(endpoint &e) {
    if (e.owned) {
      set_last_error({});
      return;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bus_call(
        e.conn, "RequestName", g_variant_new("(su)", e.bus_name, name_flag_do_not_queue), &error);
    if (!reply) {
      // The bus's own words, e.g. "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ..."
      std::string text = std::string("cannot own ") + e.bus_name + ": " + error->message;
      note("%s: RequestName %s failed: %s", short_name(e.id), e.bus_name, error->message);
      set_last_error(std::move(text));
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    if (result != request_primary_owner && result != request_already_owner) {
      note("%s: RequestName %s refused (%u: another connection owns it)", short_name(e.id),
           e.bus_name, result);
      set_last_error(std::string("cannot own ") + e.bus_name + ": RequestName answered " +
                     std::to_string(result) + " (the name has another owner)");
      return;
    }
    set_last_error({});
    e.owned = true;
    present_flag(e.id).store(true);
    note("%s: name %s owned", short_name(e.id), e.bus_name);
  }

  void vanish(endpoint &e) {
    set_last_error({});
    if (!e.owned) return;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bus_call(e.conn, "ReleaseName", g_variant_new("(s)", e.bus_name), &error);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (!reply) {
      note("%s: ReleaseName %s failed: %s", short_name(e.id), e.bus_name, error->message);
      set_last_error(std::string("cannot release ") + e.bus_name + ": " + error->message);
    } else if (result != release_released) {
      note("%s: ReleaseName %s answered %u", short_name(e.id), e.bus_name, result);
    } else {
      note("%s: name %s released", short_name(e.id), e.bus_name);
    }
    // Given up either way: the bus no longer routes the name to us, or is gone.
    e.owned = false;
    present_flag(e.id).store(false);
    drop_held(e);
    if (e.id == which::casd) drop_held_properties();
    drop_delayed(e.id);
  }

  std::atomic<bool> &present_flag(which w) { return w == which::casd ? casd_owned : io2d_owned; }

  void drop_held(endpoint &e) {
    if (e.held.empty()) return;
    note("%s: %zu held %s calls dropped unanswered", short_name(e.id), e.held.size(), e.method);
    e.held.clear();
  }

  void drop_held_properties() {
    if (props_held.empty()) return;
    note("casd: %zu held Properties calls dropped unanswered", props_held.size());
    props_held.clear();
  }

  void drop_delayed(which id) {
    std::size_t n = 0;
    for (auto it = delayed_replies.begin(); it != delayed_replies.end();) {
      if (it->second->id != id) {
        ++it;
        continue;
      }
      it = delayed_replies.erase(it);
      ++n;
    }
    if (n) note("%s: %zu delayed replies dropped unsent", short_name(id), n);
  }

  void drop_all_delayed() {
    drop_delayed(which::casd);
    drop_delayed(which::io2d);
  }

  // ----------------------------------------------------------------- data

  void set_detectors(std::vector<detector> detectors) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sb)"));
    for (const auto &d : detectors) {
      GVariant *pair[] = {g_variant_new_string(d.name.c_str()), g_variant_new_boolean(d.value)};
      g_variant_builder_add_value(&b, g_variant_new_tuple(pair, 2));
    }
    GVariant *array = g_variant_builder_end(&b);
    casd.body = take(g_variant_new_tuple(&array, 1));
    detector_count = detectors.size();
    note("casd: %zu detectors set", detector_count);
    publish();
  }

  void set_ports(std::vector<port> ports, int32_t leading_int) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sibbbba(sb))"));
    for (const auto &p : ports) {
      GVariantBuilder labels;
      g_variant_builder_init(&labels, G_VARIANT_TYPE("a(sb)"));
      for (const auto &l : p.labels) {
        GVariant *pair[] = {g_variant_new_string(l.text.c_str()), g_variant_new_boolean(l.value)};
        g_variant_builder_add_value(&labels, g_variant_new_tuple(pair, 2));
      }
      GVariant *fields[] = {g_variant_new_string(p.name.c_str()), g_variant_new_int32(p.number),
                            g_variant_new_boolean(p.flag),        g_variant_new_boolean(p.b2),
                            g_variant_new_boolean(p.b3),          g_variant_new_boolean(p.b4),
                            g_variant_builder_end(&labels)};
      g_variant_builder_add_value(&b, g_variant_new_tuple(fields, G_N_ELEMENTS(fields)));
    }
    GVariant *body[] = {g_variant_new_int32(leading_int), g_variant_builder_end(&b)};
    io2d.body = take(g_variant_new_tuple(body, 2));
    note("io2d: %zu ports set (leading %d)", ports.size(), leading_int);
  }

  variant_ptr num_detectors_value() const {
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

  void set_num_detectors(num_detectors n) {
    nd_kind = n.what;
    nd_value = n.value;
    nd_other = take(n.other);
    publish();
  }

  // Publishes NumDetectors anew; tells the clients if it changed while casd
  // is on the bus, and makes sure the signal has left before returning.
  void publish() {
    variant_ptr now = num_detectors_value();
    const bool same =
        (!now && !published) || (now && published && g_variant_equal(now.get(), published.get()));
    if (same) return;
    published = std::move(now);
    if (!casd.owned) {
      note("casd: NumDetectors -> %s (not on the bus)", print(published.get()).c_str());
      return;
    }
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE_STRING_ARRAY);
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

  void set_mode(endpoint &e, reply_mode mode, unsigned delay_ms) {
    e.mode = mode;
    e.delay_ms = delay_ms;
    note("%s: mode %s, delay %u ms", short_name(e.id), mode_name(mode), delay_ms);
    if (mode != reply_mode::hang) drop_held(e);
  }

  void set_properties_mode(reply_mode mode, unsigned delay_ms) {
    props_mode = mode;
    props_delay_ms = delay_ms;
    note("casd: Properties mode %s, delay %u ms", mode_name(mode), delay_ms);
    if (mode != reply_mode::hang) drop_held_properties();
  }

  void fail_next_property_reads(unsigned n) {
    props_fail_next = n;
    note("casd: the next %u Properties reads fail", n);
  }

  void set_raw(endpoint &e, GVariant *body) {
    e.raw = as_body(body);
    note("%s: wrong_type reply %s", short_name(e.id),
         e.raw ? g_variant_get_type_string(e.raw.get()) : "(s) (default)");
  }

  // ---------------------------------------------------------------- calls

  static void method_call(GDBusConnection *, const char *sender, const char *object_path,
                          const char *interface_name, const char *method_name, GVariant *parameters,
                          GDBusMethodInvocation *invocation, gpointer user_data) noexcept {
    auto *st = static_cast<state *>(user_data);
    invocation_ptr inv(invocation);
    if (st->shutting_down) return;
    if (g_str_equal(interface_name, properties_interface)) {
      if (g_str_equal(object_path, casd_object_path))
        st->on_properties(sender, method_name, parameters, std::move(inv));
      else
        st->on_io2d_properties(sender, method_name, std::move(inv));
      return;
    }
    endpoint &e = g_str_equal(object_path, casd_object_path) ? st->casd : st->io2d;
    st->on_method(e, sender, std::move(inv));
  }

  void on_method(endpoint &e, const char *sender, invocation_ptr inv) {
    {
      std::lock_guard lock(mu);
      if (e.id == which::casd)
        ++counts.get_detector_states;
      else
        ++counts.get_port_props;
    }
    note("%s: %s from %s (%s)", short_name(e.id), e.method, sender, mode_name(e.mode));
    answer a{e.method, e.mode, nullptr, {}};
    switch (e.mode) {
      case reply_mode::hang:
        e.held.push_back(std::move(inv));
        return;
      case reply_mode::normal:
        a.body = share(e.body);
        break;
      case reply_mode::wrong_type:
        a.body = share(e.raw ? e.raw : default_wrong);
        break;
      case reply_mode::error:
        a.message = error_message;
        break;
    }
    answer_after(e.id, e.delay_ms, std::move(inv), std::move(a));
  }

  void answer_after(which id, unsigned delay_ms, invocation_ptr inv, answer a) {
    if (delay_ms == 0) {
      send(id, std::move(inv), a);
      return;
    }
    auto d = std::make_unique<delayed>(delayed{this, id, std::move(inv), std::move(a),
                                               source_ptr(g_timeout_source_new(delay_ms))});
    // A timer, not a wait: other calls go on being answered meanwhile.
    g_source_set_callback(d->timer.get(), send_delayed, d.get(), nullptr);
    g_source_attach(d->timer.get(), ctx);
    delayed *key = d.get();
    delayed_replies.emplace(key, std::move(d));
  }

  static gboolean send_delayed(gpointer data) noexcept {
    auto *d = static_cast<delayed *>(data);
    state *st = d->st;
    auto it = st->delayed_replies.find(d);
    std::unique_ptr<delayed> owned = std::move(it->second);
    st->delayed_replies.erase(it);
    st->send(owned->id, std::move(owned->invocation), owned->what);
    // Destroying the timer that is dispatching us is allowed; GLib keeps it
    // alive until we return.
    return G_SOURCE_REMOVE;
  }

  // Replies are sent as messages of our own: GDBus would check a returned
  // value against the XML and refuse the wrong-type replies.
  void send(which id, invocation_ptr inv, const answer &a) {
    const char *method = a.method;
    if (a.mode == reply_mode::error) {
      g_dbus_method_invocation_return_dbus_error(inv.release(), a.error_name, a.message.c_str());
      note("%s: %s answered with error %s", short_name(id), method, a.error_name);
      return;
    }
    if (send_body(inv.get(), a.body.get()))
      note("%s: %s answered with %s", short_name(id), method,
           g_variant_get_type_string(a.body.get()));
  }

  bool send_body(GDBusMethodInvocation *inv, GVariant *body) {
    GDBusMessage *call = g_dbus_method_invocation_get_message(inv);
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return false;
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, body);
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(inv), reply,
                                        G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
      note("reply not sent: %s", error->message);
      return false;
    }
    return true;
  }

  void on_properties(const char *sender, const char *method, GVariant *parameters,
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
          GVariant *boxed = g_variant_new_variant(published.get());
          a.body = take(g_variant_new_tuple(&boxed, 1));
        } else {
          GVariantBuilder all;
          g_variant_builder_init(&all, G_VARIANT_TYPE_VARDICT);
          if (published) g_variant_builder_add(&all, "{sv}", num_detectors_name, published.get());
          a.body = take(g_variant_new("(a{sv})", &all));
        }
        break;
    }
    answer_after(which::casd, props_delay_ms, std::move(inv), std::move(a));
  }

  // io2d publishes no properties: GetAll is an empty set, Get an error.
  void on_io2d_properties(const char *sender, const char *method, invocation_ptr inv) {
    note("io2d: Properties.%s from %s", method, sender);
    if (g_str_equal(method, "GetAll")) {
      variant_ptr body = take(g_variant_new_parsed("(@a{sv} {},)"));
      send_body(inv.get(), body.get());
      return;
    }
    g_dbus_method_invocation_return_dbus_error(
        inv.release(), "org.freedesktop.DBus.Error.InvalidArgs", "No such property");
  }
};

services::services(const std::string &address) : st_(std::make_unique<state>()) {
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  st_->thread = std::thread([this, address, &ready_mu, &ready_cv, &ready] {
    st_->thread_main(address, ready_mu, ready_cv, ready);
  });
  std::unique_lock lock(ready_mu);
  ready_cv.wait(lock, [&ready] { return ready; });
}

services::~services() {
  st_->run([s = st_.get()] { s->shutdown(); });
  st_->thread.join();
}

void services::casd_appear() {
  st_->run([s = st_.get()] { s->appear(s->casd); });
}
void services::casd_vanish() {
  st_->run([s = st_.get()] { s->vanish(s->casd); });
}
void services::io2d_appear() {
  st_->run([s = st_.get()] { s->appear(s->io2d); });
}
void services::io2d_vanish() {
  st_->run([s = st_.get()] { s->vanish(s->io2d); });
}
bool services::casd_present() const {
  return st_->casd_owned.load();
}
bool services::io2d_present() const {
  return st_->io2d_owned.load();
}

void services::set_detectors(std::vector<detector> detectors) {
  st_->run([s = st_.get(), &detectors] { s->set_detectors(std::move(detectors)); });
}

void services::set_num_detectors(num_detectors n) {
  st_->run([s = st_.get(), n] { s->set_num_detectors(n); });
}

void services::set_detector_mode(reply_mode mode, unsigned delay_ms) {
  st_->run([s = st_.get(), mode, delay_ms] { s->set_mode(s->casd, mode, delay_ms); });
}

void services::set_detector_raw_reply(GVariant *body) {
  st_->run([s = st_.get(), body] { s->set_raw(s->casd, body); });
}

void services::set_ports(std::vector<port> ports, int32_t leading_int) {
  st_->run([s = st_.get(), &ports, leading_int] { s->set_ports(std::move(ports), leading_int); });
}

void services::set_port_mode(reply_mode mode, unsigned delay_ms) {
  st_->run([s = st_.get(), mode, delay_ms] { s->set_mode(s->io2d, mode, delay_ms); });
}

void services::set_port_raw_reply(GVariant *body) {
  st_->run([s = st_.get(), body] { s->set_raw(s->io2d, body); });
}

void services::set_error_message(std::string message) {
  st_->run([s = st_.get(), &message] {
    s->error_message = std::move(message);
    s->note("error message \"%s\"", s->error_message.c_str());
  });
}

call_counts services::counts() const {
  std::lock_guard lock(st_->mu);
  return st_->counts;
}

void services::reset_counts() {
  std::lock_guard lock(st_->mu);
  st_->counts = {};
}

std::vector<std::string> services::journal() const {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  out.reserve(st_->lines.size() + 1);
  if (st_->dropped_lines)
    out.push_back("(" + std::to_string(st_->dropped_lines) + " older lines dropped)");
  out.insert(out.end(), st_->lines.begin(), st_->lines.end());
  return out;
}

const std::string &services::unique_name() const {
  return st_->casd.unique_name;
}

const std::string &services::io2d_unique_name() const {
  return st_->io2d.unique_name;
}

std::string services::last_error() const {
  std::lock_guard lock(st_->mu);
  return st_->last_error;
}

void services::set_properties_mode(reply_mode mode, unsigned delay_ms) {
  st_->run([s = st_.get(), mode, delay_ms] { s->set_properties_mode(mode, delay_ms); });
}

void services::fail_next_property_reads(unsigned n) {
  st_->run([s = st_.get(), n] { s->fail_next_property_reads(n); });
}

}  // namespace sim
