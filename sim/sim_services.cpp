// SPDX-License-Identifier: MIT
// Simulated casd and io2d. Everything that touches the bus or the services'
// data runs in the simulator's own thread; callers hand work to it through a
// task queue and wait for it to be done.
#include "services_state.h"

#include <pthread.h>

#include <cstdarg>

#include "sim_interfaces_xml.h"

namespace sim {

// Runs two simulated bus services, each on a connection of its own, in one dedicated thread that
// owns a GLib main context. Public methods that change the services wrap their work in a function,
// queue it for that thread and block until it has run, while getters read an atomic, a member
// fixed at start-up or a copy taken under the journal mutex. Incoming calls are dispatched in the
// same thread, counted, and answered, delayed or held as the endpoint's mode says. The constructor
// returns once both objects are registered; the destructor shuts the services down in that thread
// before joining it.
GDBusConnection *connect_to_bus(const std::string &address, GError **error) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// Takes mu itself, so a caller must not hold it; on_method closes its counting scope before it
// notes the call.
void services::state::note(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_autofree char *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  const double t = static_cast<double>(g_get_monotonic_time() - started_us) / 1e6;
  g_autofree char *line = g_strdup_printf("%9.3f %s", t, text);
  std::lock_guard lock(mu);
  lines.emplace_back(line);
  // Each call adds one line, so removing one is enough to stay within the limit.
  if (lines.size() > journal_limit) {
    lines.pop_front();
    ++dropped_lines;
  }
}

// Runs fn in the sim thread and returns when it is done there.
void services::state::run(std::function<void()> fn) {
  // The thread that drains the queue would wait for itself here, so work that is already in it
  // runs directly.
  if (g_main_context_is_owner(ctx)) {
    fn();
    return;
  }
  task t{std::move(fn)};
  {
    std::lock_guard lock(task_mu);
    // The queue holds a pointer into this stack frame, which stays valid because run returns only
    // after done is set.
    tasks.push_back(&t);
  }
  GSource *source = g_idle_source_new();
  // Not starved by a flood of incoming calls.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_tasks, this, nullptr);
  g_source_attach(source, ctx);
  g_source_unref(source);
  std::unique_lock lock(task_mu);
  // done is tested under task_mu, so a task that finished before the wait began is noticed and no
  // wake-up is lost.
  task_cv.wait(lock, [&t] { return t.done; });
}

// Drains the whole queue, not one task per source. If two callers queue a task each before the
// first source fires, that source runs both, and the second finds the queue empty and just removes
// itself.
gboolean services::state::run_tasks(gpointer data) noexcept {
  auto *st = static_cast<state *>(data);
  for (;;) {
    task *t = nullptr;
    {
      std::lock_guard lock(st->task_mu);
      if (st->tasks.empty()) break;
      t = st->tasks.front();
      st->tasks.pop_front();
    }
    // Called without task_mu, so that other threads can go on queueing while it runs.
    t->fn();
    {
      std::lock_guard lock(st->task_mu);
      // From here the waiter may return and its task be gone, so nothing after this block touches
      // t.
      t->done = true;
    }
    st->task_cv.notify_all();
  }
  return G_SOURCE_REMOVE;
}

void services::state::thread_main(const std::string &address, std::mutex &ready_mu,
                                  std::condition_variable &ready_cv, bool &ready) {
  pthread_setname_np(pthread_self(), "casing-sim");
  // GDBus delivers calls and signals to the context that is thread-default at registration, so
  // this must precede connect.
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
  // Dropping the connections can queue further work on the context; this runs it while the context
  // is still this thread's.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
}

void services::state::connect(const std::string &address) {
  g_autoptr(GError) error = nullptr;
  node.reset(g_dbus_node_info_new_for_xml(interfaces_xml, &error));
  if (!node) g_error("sim: interfaces.xml: %s", error->message);
  connect(address, casd, casd_interface);
  connect(address, io2d, io2d_interface);
  // Both services start with empty data, set before the constructor is released, so a first call
  // already finds it.
  set_detectors({});
  set_ports({}, 0);
}

void services::state::connect(const std::string &address, endpoint &e, const char *interface_name) {
  g_autoptr(GError) error = nullptr;
  e.conn = connect_to_bus(address, &error);
  if (!e.conn) g_error("sim: cannot connect to %s: %s", address.c_str(), error->message);
  // With exit-on-close set, GDBus would end the whole process when the bus goes away.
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
  // GDBus returns 0 for a failed registration; ids are positive.
  if (!e.registration) g_error("sim: cannot register %s: %s", short_name(e.id), error->message);
  note("%s: connected to %s as %s", short_name(e.id), address.c_str(), e.unique_name.c_str());
}

// Runs in the simulator's thread, from the destructor. The flag goes up first so that calls
// dispatched from now on are dropped, and replies still waiting are discarded before the
// connections close.
void services::state::shutdown() {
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
  // Only marks the loop to end: run_tasks still returns to its queue and reports this task done,
  // which the destructor waits for.
  g_main_loop_quit(loop.get());
}

void services::state::drop_held(endpoint &e) {
  if (e.held.empty()) return;
  note("%s: %zu held %s calls dropped unanswered", short_name(e.id), e.held.size(), e.method);
  e.held.clear();
}

void services::state::set_mode(endpoint &e, reply_mode mode, unsigned delay_ms) {
  e.mode = mode;
  e.delay_ms = delay_ms;
  note("%s: mode %s, delay %u ms", short_name(e.id), mode_name(mode), delay_ms);
  // Setting hang again keeps the calls already held; any other mode gives them up unanswered.
  if (mode != reply_mode::hang) drop_held(e);
}

void services::state::set_raw(endpoint &e, GVariant *body) {
  e.raw = as_body(body);
  note("%s: wrong-type reply %s", short_name(e.id),
       e.raw ? g_variant_get_type_string(e.raw.get()) : "(s) (default)");
}

void services::state::method_call(GDBusConnection *, const char *sender, const char *object_path,
                                  const char *interface_name, const char *method_name,
                                  GVariant *parameters, GDBusMethodInvocation *invocation,
                                  gpointer user_data) noexcept {
  auto *st = static_cast<state *>(user_data);
  // GDBus hands over ownership of the invocation, so it is wrapped before the first return, which
  // would otherwise leak it.
  invocation_ptr inv(invocation);
  if (st->shutting_down) return;
  if (g_str_equal(interface_name, properties_interface)) {
    if (g_str_equal(object_path, casd_object_path))
      st->on_properties(sender, method_name, parameters, std::move(inv));
    else
      st->on_io2d_properties(sender, method_name, std::move(inv));
    return;
  }
  // Both objects share this handler and one user_data, so the object path tells them apart.
  endpoint &e = g_str_equal(object_path, casd_object_path) ? st->casd : st->io2d;
  st->on_method(e, sender, std::move(inv));
}

// Picks the answer when the call arrives, not when its delay ends. With a delay of 200 ms, ports
// set 50 ms after the call do not show in its reply.
void services::state::on_method(endpoint &e, const char *sender, invocation_ptr inv) {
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
      // Without a configured raw body the fixed default is sent.
      a.body = share(e.raw ? e.raw : default_wrong);
      break;
    case reply_mode::error:
      a.message = error_message;
      break;
  }
  answer_after(e.id, e.delay_ms, std::move(inv), std::move(a));
}

services::services(const std::string &address) : st_(std::make_unique<state>()) {
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  // The thread borrows the three locals by reference, which holds because the constructor does not
  // return until ready is set; address is copied.
  st_->thread = std::thread([this, address, &ready_mu, &ready_cv, &ready] {
    st_->thread_main(address, ready_mu, ready_cv, ready);
  });
  std::unique_lock lock(ready_mu);
  ready_cv.wait(lock, [&ready] { return ready; });
}

// Must not run in the simulator's thread, which cannot join itself. The state is freed only after
// the join, when nothing uses it any more.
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
// Reads an atomic, so it does not wait for the simulator's thread.
bool services::casd_present() const {
  return st_->casd_owned.load();
}
bool services::io2d_present() const {
  return st_->io2d_owned.load();
}

void services::set_detectors(std::vector<detector> detectors) {
  // Capturing the parameter by reference is enough, since run blocks until the move is done.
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

// Goes through mu rather than the task queue, so it also answers while the simulator's thread is
// busy.
call_counts services::counts() const {
  std::lock_guard lock(st_->mu);
  return st_->counts;
}

void services::reset_counts() {
  std::lock_guard lock(st_->mu);
  st_->counts = {};
}

// After 10003 events with a limit of 10000, the result has 10001 entries, the first being "(3
// older lines dropped)".
std::vector<std::string> services::journal() const {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  out.reserve(st_->lines.size() + 1);
  if (st_->dropped_lines)
    out.push_back("(" + std::to_string(st_->dropped_lines) + " older lines dropped)");
  out.insert(out.end(), st_->lines.begin(), st_->lines.end());
  return out;
}

// Needs no lock: connect stores the name before the constructor returns. The reference is good
// only as long as this object lives.
const std::string &services::unique_name() const {
  return st_->casd.unique_name;
}

const std::string &services::io2d_unique_name() const {
  return st_->io2d.unique_name;
}

// Returned by value, since a later appear or vanish may replace the text.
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
