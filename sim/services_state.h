// SPDX-License-Identifier: MIT
// The simulator's own parts, shared by its files: the state behind
// sim::services and the helpers it is built with. Not for its users.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "sim_services.h"

namespace sim {
namespace detail {

using velk::contract::properties_interface;
inline constexpr const char *num_detectors_name = velk::contract::num_detectors_property;
// Bounds the simulator's own calls to the bus daemon, so a dead daemon cannot
// hang a test forever.
inline constexpr int bus_call_timeout_ms = 10000;
// Benchmarks and stress tests make millions of calls; keep the newest lines.
inline constexpr std::size_t journal_limit = 10000;

// DBUS_NAME_FLAG_DO_NOT_QUEUE and the replies of RequestName / ReleaseName.
inline constexpr guint32 name_flag_do_not_queue = 4;
inline constexpr guint32 request_primary_owner = 1;
inline constexpr guint32 request_already_owner = 4;
inline constexpr guint32 release_released = 1;

using velk::glib_ptr;
using velk::variant_ptr;
using context_ptr = glib_ptr<GMainContext, g_main_context_unref>;
using loop_ptr = glib_ptr<GMainLoop, g_main_loop_unref>;
using node_ptr = glib_ptr<GDBusNodeInfo, g_dbus_node_info_unref>;

inline void destroy_source(GSource *s) {
  g_source_destroy(s);
  g_source_unref(s);
}
// Owns an attached source: dropping it also takes it off its context.
using source_ptr = glib_ptr<GSource, destroy_source>;

using invocation_ptr = velk::object_ptr<GDBusMethodInvocation>;

// Takes a floating reference or adds one to a fixed value.
inline variant_ptr take(GVariant *v) {
  return variant_ptr(v ? g_variant_ref_sink(v) : nullptr);
}

inline variant_ptr share(const variant_ptr &v) {
  return variant_ptr(v ? g_variant_ref(v.get()) : nullptr);
}

// A reply body must be a tuple; anything else is sent as a 1-tuple of itself.
inline variant_ptr as_body(GVariant *v) {
  variant_ptr owned = take(v);
  if (!owned || g_variant_is_of_type(owned.get(), G_VARIANT_TYPE_TUPLE)) return owned;
  GVariant *child = owned.get();
  return take(g_variant_new_tuple(&child, 1));
}

inline const char *mode_name(reply_mode m) {
  switch (m) {
    case reply_mode::normal:
      return "normal";
    case reply_mode::error:
      return "error";
    case reply_mode::wrong_type:
      return "wrong-type";  // as casing-sim's commands spell it
    case reply_mode::hang:
      return "hang";
  }
  return "?";
}

inline std::string print(GVariant *v) {
  if (!v) return "(absent)";
  g_autofree char *text = g_variant_print(v, TRUE);
  return text;
}

// ------------------------------------------------------------------- services

enum class which { casd, io2d };

inline const char *short_name(which w) {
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

}  // namespace detail

// Private to the simulator's own files.
using namespace detail;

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
  std::atomic<bool> &present_flag(which w) { return w == which::casd ? casd_owned : io2d_owned; }

  // Any thread (sim_services.cpp).
  void note(const char *fmt, ...) G_GNUC_PRINTF(2, 3);
  void run(std::function<void()> fn);  // runs fn in the sim thread, returns when done
  static gboolean run_tasks(gpointer data) noexcept;

  // The sim thread, its connections and the calls as they come in
  // (sim_services.cpp).
  void thread_main(const std::string &address, std::mutex &ready_mu,
                   std::condition_variable &ready_cv, bool &ready);
  void connect(const std::string &address);
  void connect(const std::string &address, endpoint &e, const char *interface_name);
  void shutdown();
  void drop_held(endpoint &e);
  void set_mode(endpoint &e, reply_mode mode, unsigned delay_ms);
  void set_raw(endpoint &e, GVariant *body);
  static void method_call(GDBusConnection *, const char *sender, const char *object_path,
                          const char *interface_name, const char *method_name, GVariant *parameters,
                          GDBusMethodInvocation *invocation, gpointer user_data) noexcept;
  void on_method(endpoint &e, const char *sender, invocation_ptr inv);

  // Bus names (name_owner.cpp).
  void set_last_error(std::string text);
  static GVariant *bus_call(GDBusConnection *conn, const char *method, GVariant *args,
                            GError **error);
  void appear(endpoint &e);
  void vanish(endpoint &e);

  // Replies, at once or after a delay (delayed_reply.cpp).
  void answer_after(which id, unsigned delay_ms, invocation_ptr inv, answer a);
  static gboolean send_delayed(gpointer data) noexcept;
  void send(which id, invocation_ptr inv, const answer &a);
  bool send_body(GDBusMethodInvocation *inv, GVariant *body);
  void drop_delayed(which id);
  void drop_all_delayed();
  void drop_held_properties();

  // casd's data and properties (casd_service.cpp).
  void set_detectors(std::vector<detector> detectors);
  variant_ptr num_detectors_value() const;
  void set_num_detectors(num_detectors n);
  void publish();
  void set_properties_mode(reply_mode mode, unsigned delay_ms);
  void fail_next_property_reads(unsigned n);
  void on_properties(const char *sender, const char *method, GVariant *parameters,
                     invocation_ptr inv);

  // io2d's data (io2d_service.cpp).
  void set_ports(std::vector<port> ports, int32_t leading_int);
  void on_io2d_properties(const char *sender, const char *method, invocation_ptr inv);
};

}  // namespace sim
