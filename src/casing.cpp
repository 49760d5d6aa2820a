// SPDX-License-Identifier: MIT
// libvelk-casing: the state of a device's casing detectors for a host process.
//
// The answers come from the casing-detection service (casd) on the D-Bus
// system bus or, when casd has no detectors or cannot be read, from the
// casing ports of the I/O-control state service (io2d). The host reaches the
// plugin only through the exported table plugin_api; everything else in this
// file is internal.
//
// Threads: the presence handlers and the property reload run in the
// thread-default main context of the thread that called casing_init; the
// reading slots run in any host thread, concurrently, and casing_cleanup in
// any one. Each service link is guarded by its own GLib named lock, and no
// code path ever holds both.

#include "velk-casing.h"

#include "contract.h"

#include <gio/gio.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELK_TSAN 1
#else
#define VELK_TSAN 0
#endif

#define VELK_EXPORT __attribute__((visibility("default")))

// The two locks are named GLib locks, exported (g__proxy_casd_lock,
// g__proxy_io2d_lock) so that a host or other code in its process can
// synchronise with the plugin's use of a service. Each is held across the
// synchronous bus call of a read on purpose: a presence change of that
// service then waits for the running read instead of pulling the proxy from
// under it. Zero is a valid statically allocated GMutex.
extern "C" {
VELK_EXPORT G_LOCK_DEFINE(proxy_casd);
VELK_EXPORT G_LOCK_DEFINE(proxy_io2d);
}

namespace {

namespace contract = velk::contract;
using contract::log_tag;

// Holds one link's lock for a scope. Thread-sanitizer builds announce the
// lock, since TSan cannot see into GMutex's futex.
class link_lock {
 public:
  explicit link_lock(GMutex *mutex) noexcept : mutex_(mutex) {
#if VELK_TSAN
    __tsan_mutex_pre_lock(mutex_, 0);
#endif
    g_mutex_lock(mutex_);
#if VELK_TSAN
    __tsan_mutex_post_lock(mutex_, 0, 0);
#endif
  }
  ~link_lock() {
#if VELK_TSAN
    __tsan_mutex_pre_unlock(mutex_, 0);
#endif
    g_mutex_unlock(mutex_);
#if VELK_TSAN
    __tsan_mutex_post_unlock(mutex_, 0);
#endif
  }
  link_lock(const link_lock &) = delete;
  link_lock &operator=(const link_lock &) = delete;

 private:
  GMutex *mutex_;
};

struct property_reload;

// One per service; zero at load.
struct service_link {
  // Written only by casing_init, read only by casing_cleanup, both unlocked.
  guint watch_id;
  // Guarded by the link's lock. Owned reference, set while the name has an
  // owner and the proxy could be built. Readers use it only inside their
  // lock section and never take a reference of their own.
  GDBusProxy *proxy;
  // Guarded by the link's lock. True once the name has appeared; never cleared.
  bool seen;
  // Guarded by the link's lock. True from casing_init to casing_cleanup. The
  // appeared handler builds nothing once it is false: slot 1 may run in
  // another thread while GIO is already inside the handler (or the handler
  // is held in a slow syslog), and the plugin must stay stopped after it. A
  // vanish needs no such care: it only drops, as slot 1 does.
  bool watching;
  // Guarded by the link's lock. The link's reference to the reload of the
  // current proxy's properties while one runs (casd only).
  property_reload *reload;
};

service_link casd_link;  // guarded by proxy_casd
service_link io2d_link;  // guarded by proxy_io2d

// A service's fixed address and its link with the lock that guards it.
struct service {
  const contract::service_address &address;
  service_link *link;
  GMutex *lock;
  // The property the readers need from the proxy's cache, or null.
  const char *cached_property;
};

constexpr service casd = {contract::casd, &casd_link, &G_LOCK_NAME(proxy_casd),
                          contract::num_detectors_property};
constexpr service io2d = {contract::io2d, &io2d_link, &G_LOCK_NAME(proxy_io2d), nullptr};

// GIO takes -1 (its default) or a non-negative number of milliseconds, and
// raises a critical for anything else; such a call is not made at all, and
// reads as a call that failed without an error.
bool valid_timeout(int timeout) noexcept {
  return timeout >= -1;
}

const char *error_message(const GError *error) noexcept {
  return error != nullptr && error->message != nullptr ? error->message
                                                       : contract::unspecified_error;
}

// An INT32-class value's data is its native-endian int32, which is all that
// g_variant_get_int32 reads after testing the type once more; the caller has
// tested it already. Measured with bench/'s count/rounds, builds side by
// side: slot 3 takes 52-59 ns this way against 68-69 ns through
// g_variant_get_int32.
gint32 read_int32(GVariant *value) noexcept {
  const void *data = g_variant_get_data(value);
  gint32 n = 0;
  if (data != nullptr) memcpy(&n, data, sizeof n);
  return n;
}

void log_out_of_memory() noexcept {
  syslog(contract::out_of_memory.level, contract::out_of_memory.format, log_tag,
         contract::get_values_operation);
}

// ---------------------------------------------------------------------------
// Property reload
//
// GIO loads a new proxy's properties once, with a synchronous GetAll inside
// its construction. When that GetAll fails or times out (a service still
// starting, a policy that refuses it for a while), construction succeeds all
// the same with an empty cache, and the count would stay missing until the
// service happened to change it. So a proxy built without the count loads
// the properties again, asynchronously, in the main context of casing_init's
// thread, with a bounded backoff, until they are answered or the reload is
// stopped (the name vanishes, or cleanup; or the name has no owner when a
// call is due). Readers never wait for it: they find the count in the cache
// once it is there.

constexpr guint reload_first_retry_ms = 100;
constexpr guint reload_longest_retry_ms = 5000;

// Counted under the link's lock: the link, a call in flight and a waiting
// retry each hold a reference, so that whoever finishes last frees it, in
// whichever thread that is (slot 1 may run in any). A count under the lock,
// rather than GLib's atomic one, also lets ThreadSanitizer see the order.
struct property_reload {
  const service *svc;
  GDBusProxy *proxy;          // owned reference: the proxy whose cache is filled
  GCancellable *cancellable;  // owned; cancelled when the reload is stopped
  guint refs;                 // guarded by the link's lock
  GSource *retry;             // guarded by the link's lock; owned while a retry waits
  guint next_retry_ms;        // main context only
};

// Caller holds the link's lock.
property_reload *reload_ref(property_reload *reload) noexcept {
  ++reload->refs;
  return reload;
}

// Takes the link's lock; never called with it held.
void reload_unref(gpointer data) noexcept {
  auto *reload = static_cast<property_reload *>(data);
  bool last;
  {
    link_lock hold(reload->svc->lock);
    last = --reload->refs == 0;
  }
  if (!last) return;
  g_object_unref(reload->proxy);
  g_object_unref(reload->cancellable);
  g_free(reload);
}

// Caller holds the link's lock. Takes the link's reference to its reload and
// the waiting retry, if any, for reload_stop to finish outside the lock.
property_reload *reload_detach(service_link &link, GSource **retry) noexcept {
  property_reload *reload = std::exchange(link.reload, nullptr);
  *retry = reload != nullptr ? std::exchange(reload->retry, nullptr) : nullptr;
  return reload;
}

// Cancelling runs GIO's handlers, so it happens with no lock held.
void reload_stop(property_reload *reload, GSource *retry) noexcept {
  if (reload == nullptr) return;
  g_cancellable_cancel(reload->cancellable);
  if (retry != nullptr) {
    g_source_destroy(retry);
    g_source_unref(retry);
  }
  reload_unref(reload);
}

void reload_call(property_reload *reload) noexcept;

gboolean reload_retry_due(gpointer data) noexcept {
  auto *reload = static_cast<property_reload *>(data);
  bool live;
  {
    link_lock hold(reload->svc->lock);
    live = reload->svc->link->reload == reload;
    if (live) g_source_unref(std::exchange(reload->retry, nullptr));
  }
  if (live) reload_call(reload);
  return G_SOURCE_REMOVE;
}

void reload_done(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto *reload = static_cast<property_reload *>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  property_reload *finished = nullptr;
  {
    link_lock hold(reload->svc->lock);
    service_link &link = *reload->svc->link;
    if (link.reload != reload) {
      // Stopped meanwhile: the answer belongs to a proxy nobody reads.
    } else if (reply != nullptr) {
      // Into the cache the readers look at, under the lock they read it with.
      g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
      GVariantIter iter;
      g_variant_iter_init(&iter, properties);
      const gchar *name;
      GVariant *value;
      while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_dbus_proxy_set_cached_property(reload->proxy, name, value);
        g_variant_unref(value);
      }
      finished = std::exchange(link.reload, nullptr);
    } else {
      reload->next_retry_ms = reload->next_retry_ms == 0
                                  ? reload_first_retry_ms
                                  : MIN(reload->next_retry_ms * 2, reload_longest_retry_ms);
      // Attached under the lock, so that a stop cannot destroy it before it
      // is attached.
      reload->retry = g_timeout_source_new(reload->next_retry_ms);
      g_source_set_callback(reload->retry, reload_retry_due, reload_ref(reload), reload_unref);
      g_source_attach(reload->retry, g_main_context_get_thread_default());
    }
  }
  if (finished != nullptr) reload_unref(finished);
  reload_unref(reload);
}

// Main context only. GetAll, as the proxy's own load, to the name's owner
// now and only to it, so that the reload never starts a service: with no
// owner the name has just gone, and the reload ends (the next appearance
// builds a proxy of its own). No timeout of ours, since nobody waits for it.
void reload_call(property_reload *reload) noexcept {
  g_autofree gchar *owner = g_dbus_proxy_get_name_owner(reload->proxy);
  property_reload *finished = nullptr;
  {
    link_lock hold(reload->svc->lock);
    service_link &link = *reload->svc->link;
    // Stopped since the caller looked (slot 1 in another thread, a vanish).
    if (link.reload != reload) return;
    if (owner == nullptr) {
      finished = std::exchange(link.reload, nullptr);
    } else {
      reload_ref(reload);  // the call's
    }
  }
  if (finished != nullptr) {
    reload_unref(finished);
    return;
  }
  const contract::service_address &address = reload->svc->address;
  g_dbus_connection_call(g_dbus_proxy_get_connection(reload->proxy), owner, address.object_path,
                         contract::properties_interface, "GetAll",
                         g_variant_new("(s)", address.interface_name), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, reload->cancellable, reload_done,
                         reload);
}

// Caller holds the link's lock and has just built link.proxy. A reload of
// its own (the caller's reference) when the cache lacks the property, which
// the link also holds; null otherwise.
property_reload *reload_start_if_needed(const service &svc) noexcept {
  service_link &link = *svc.link;
  if (svc.cached_property == nullptr || link.proxy == nullptr || link.reload != nullptr) {
    return nullptr;
  }
  g_autoptr(GVariant) cached = g_dbus_proxy_get_cached_property(link.proxy, svc.cached_property);
  if (cached != nullptr) return nullptr;
  auto *reload = g_new0(property_reload, 1);
  reload->svc = &svc;
  reload->proxy = static_cast<GDBusProxy *>(g_object_ref(link.proxy));
  reload->cancellable = g_cancellable_new();
  reload->refs = 1;  // the caller's
  link.reload = reload_ref(reload);
  return reload;
}

// ---------------------------------------------------------------------------
// Service links

void link_proxy_drop(const service &svc) noexcept {
  GDBusProxy *proxy;
  property_reload *reload;
  GSource *retry;
  {
    link_lock hold(svc.lock);
    proxy = std::exchange(svc.link->proxy, nullptr);
    reload = reload_detach(*svc.link, &retry);
  }
  reload_stop(reload, retry);
  // No reader can reach it any more; the last unref may do work of its own,
  // so it runs outside the lock.
  if (proxy != nullptr) g_object_unref(proxy);
}

void link_stop_watching(const service &svc) noexcept {
  link_lock hold(svc.lock);
  svc.link->watching = false;
}

void casd_proxy_drop() noexcept {
  link_proxy_drop(casd);
}
void io2d_proxy_drop() noexcept {
  link_proxy_drop(io2d);
}

void link_name_appeared(const service &svc, const gchar *name) noexcept {
  syslog(contract::name_appeared.level, contract::name_appeared.format, log_tag, name);

  g_autoptr(GError) error = nullptr;
  bool failed = false;
  property_reload *reload = nullptr;
  {
    link_lock hold(svc.lock);
    service_link &link = *svc.link;
    if (!link.watching) return;  // slot 1 ran meanwhile
    if (link.proxy == nullptr) {
      // Built synchronously under the lock on purpose: a reader arriving
      // meanwhile waits for the proxy instead of finding none. No flags, so
      // the proxy caches the service's properties and follows their changes.
      link.proxy = g_dbus_proxy_new_for_bus_sync(
          G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, svc.address.bus_name,
          svc.address.object_path, svc.address.interface_name, nullptr, &error);
      failed = link.proxy == nullptr;
      reload = reload_start_if_needed(svc);
    }
    link.seen = true;
  }
  if (reload != nullptr) {
    reload_call(reload);
    reload_unref(reload);
  }
  if (failed) {
    syslog(contract::proxy_setup_failed.level, contract::proxy_setup_failed.format, log_tag,
           error_message(error));
  }
}

void link_name_vanished(const service &svc, const gchar *name) noexcept {
  bool seen;
  {
    link_lock hold(svc.lock);
    seen = svc.link->seen;
  }
  if (seen) {
    syslog(contract::name_lost.level, contract::name_lost.format, log_tag, name);
  } else {
    syslog(contract::no_name.level, contract::no_name.format, log_tag, name);
  }
  link_proxy_drop(svc);
}

// Called by GIO in the thread-default main context of casing_init's thread.
// One named forwarder per service and event: the watches are set up with no
// user data (g_bus_watch_name would carry it; this design passes none), and
// each service's routines keep names of their own, as casd_proxy_drop and
// io2d_proxy_drop above do.
void casd_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer) noexcept {
  link_name_appeared(casd, name);
}
void io2d_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer) noexcept {
  link_name_appeared(io2d, name);
}
void casd_name_vanished(GDBusConnection *, const gchar *name, gpointer) noexcept {
  link_name_vanished(casd, name);
}
void io2d_name_vanished(GDBusConnection *, const gchar *name, gpointer) noexcept {
  link_name_vanished(io2d, name);
}

guint link_watch(const service &svc, GBusNameAppearedCallback appeared,
                 GBusNameVanishedCallback vanished) noexcept {
  {
    link_lock hold(svc.lock);
    svc.link->watching = true;
  }
  return g_bus_watch_name(G_BUS_TYPE_SYSTEM, svc.address.bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                          appeared, vanished, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// io2d casing ports

struct casing_port {
  gchar *name;    // GLib string
  gboolean flag;  // the port's first boolean
};

void casing_port_free(gpointer data) noexcept {
  auto *port = static_cast<casing_port *>(data);
  g_free(port->name);
  g_free(port);
}

// The reply's containers come from GDBus in tree form: children are read one
// by one, never with a '&' format, which would serialise each tuple first.
bool has_casing_label(GVariant *labels) noexcept {
  const gsize n = g_variant_n_children(labels);
  for (gsize i = 0; i < n; ++i) {
    g_autoptr(GVariant) label = g_variant_get_child_value(labels, i);
    g_autoptr(GVariant) value = g_variant_get_child_value(label, 1);
    if (!g_variant_get_boolean(value)) continue;
    g_autoptr(GVariant) text = g_variant_get_child_value(label, 0);
    if (g_str_has_prefix(g_variant_get_string(text, nullptr), contract::casing_label_prefix))
      return true;
  }
  return false;
}

// The casing ports of a GetPortProps reply, in reply order. A missing reply
// or one of another type is no port list.
GList *casing_ports_from_reply(GVariant *reply) noexcept {
  if (reply == nullptr ||
      !g_variant_is_of_type(reply, G_VARIANT_TYPE(contract::get_port_props_reply_type))) {
    return nullptr;
  }
  g_autoptr(GVariant) port_array = g_variant_get_child_value(reply, 1);

  // Built backwards and reversed once: appending walks the whole list.
  GList *ports = nullptr;
  const gsize n = g_variant_n_children(port_array);
  for (gsize i = 0; i < n; ++i) {
    g_autoptr(GVariant) tuple = g_variant_get_child_value(port_array, i);
    g_autoptr(GVariant) labels = g_variant_get_child_value(tuple, 6);
    if (!has_casing_label(labels)) continue;
    g_autoptr(GVariant) name = g_variant_get_child_value(tuple, 0);
    g_autoptr(GVariant) flag = g_variant_get_child_value(tuple, 2);
    auto *port = g_new0(casing_port, 1);
    port->name = g_variant_dup_string(name, nullptr);
    port->flag = g_variant_get_boolean(flag);
    ports = g_list_prepend(ports, port);
  }
  return g_list_reverse(ports);
}

// Caller holds proxy_io2d and has seen io2d_link.proxy set. The lock stays
// held across the call on purpose: a vanish waits for it rather than pulling
// the proxy from under it. A failure is not logged: it reads as no port.
GVariant *io2d_call_get_port_props(int timeout) noexcept {
  if (!valid_timeout(timeout)) return nullptr;
  return g_dbus_proxy_call_sync(io2d_link.proxy, contract::get_port_props_method, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, nullptr);
}

// Fills *ports with io2d's casing ports (the empty list when the call fails).
// False, with *ports untouched, when io2d has no proxy. Takes the io2d lock
// for the call only; the reply is read without it.
bool io2d_get_casing_ports(int timeout, GList **ports) noexcept {
  g_autoptr(GVariant) reply = nullptr;
  {
    link_lock hold(io2d.lock);
    if (io2d_link.proxy == nullptr) return false;
    reply = io2d_call_get_port_props(timeout);
  }
  *ports = casing_ports_from_reply(reply);
  return true;
}

// ---------------------------------------------------------------------------
// Counting

// Caller holds proxy_casd. The cached NumDetectors (a reference of the
// caller's own), or null when there is no proxy or no such property.
GVariant *casd_get_nr_of_detectors() noexcept {
  if (casd_link.proxy == nullptr) return nullptr;
  return g_dbus_proxy_get_cached_property(casd_link.proxy, contract::num_detectors_property);
}

// casd_get_nr_of_detectors under the casd lock, as a count: the cached
// NumDetectors as published (zero and negative values included), or
// CASING_NO_DATA when there is none or it is no int32. The lock covers the
// cache lookup only: the value is the plugin's own reference once it is out.
int casd_locked_nr_of_detectors() noexcept {
  GVariant *raw;
  {
    link_lock hold(casd.lock);
    raw = casd_get_nr_of_detectors();
  }
  g_autoptr(GVariant) value = raw;
  // A value of another type is no count: read as int32 it would say 0. Only
  // "i" is of class INT32, and the class is cheaper to test than the type.
  if (value == nullptr || g_variant_classify(value) != G_VARIANT_CLASS_INT32) {
    return CASING_NO_DATA;
  }
  return read_int32(value);
}

int casing_count_items(int timeout) noexcept {
  const int n = casd_locked_nr_of_detectors();
  // A positive count, or a negative one the service reported, stands.
  if (n != CASING_NONE && n != CASING_NO_DATA) return n;

  GList *ports = nullptr;
  if (!io2d_get_casing_ports(timeout, &ports)) return n;
  const guint length = g_list_length(ports);
  g_list_free_full(ports, casing_port_free);
  return length >= 1 ? static_cast<int>(MIN(length, static_cast<guint>(G_MAXINT))) : n;
}

bool link_has_proxy(const service &svc) noexcept {
  link_lock hold(svc.lock);
  return svc.link->proxy != nullptr;
}

// ---------------------------------------------------------------------------
// Values

// One block for n records, or null; the size cannot overflow.
casing_value *records_alloc(gsize n) noexcept {
  gsize bytes;
  if (!g_size_checked_mul(&bytes, n, sizeof(casing_value))) return nullptr;
  return static_cast<casing_value *>(malloc(bytes));
}

// Frees the names of the first n records, last first, then the block.
void records_free(casing_value *records, int n) noexcept {
  while (n-- > 0) free(records[n].name);
  free(records);
}

// The detector path for a cached count > 0: count on success,
// CASING_NO_DATA when casd gave no usable reply, CASING_NO_MEMORY when memory
// ran out. *values is written only on
// success.
int casd_read_detectors(int count, casing_value **values, int timeout) noexcept {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = nullptr;
  bool proxy_down = false;
  {
    // Held across the call on purpose: a vanish waits for it.
    link_lock hold(casd.lock);
    if (casd_link.proxy == nullptr) {
      proxy_down = true;  // the service went away since the count was read
    } else if (valid_timeout(timeout)) {
      reply = g_dbus_proxy_call_sync(casd_link.proxy, contract::get_detector_states_method, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
    }
  }
  if (proxy_down) {
    syslog(contract::proxy_down.level, contract::proxy_down.format, log_tag);
    return CASING_NO_DATA;
  }
  if (reply == nullptr) {
    syslog(contract::call_failed.level, contract::call_failed.format, log_tag,
           error_message(error));
    return CASING_NO_DATA;
  }
  // A reply of another type, or with another number of pairs than the
  // count the array is sized by, is a failed read. Checked before anything
  // is allocated.
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(contract::get_detector_states_reply_type)))
    return CASING_NO_DATA;
  g_autoptr(GVariant) pairs = g_variant_get_child_value(reply, 0);
  if (g_variant_n_children(pairs) != static_cast<gsize>(count)) return CASING_NO_DATA;

  casing_value *records = records_alloc(static_cast<gsize>(count));
  if (records == nullptr) {
    log_out_of_memory();
    return CASING_NO_MEMORY;
  }
  // Child by child: a '&' format would serialise every pair first.
  for (int i = 0; i < count; ++i) {
    g_autoptr(GVariant) pair = g_variant_get_child_value(pairs, static_cast<gsize>(i));
    g_autoptr(GVariant) name = g_variant_get_child_value(pair, 0);
    g_autoptr(GVariant) value = g_variant_get_child_value(pair, 1);
    records[i].index = i + 1;
    records[i].state = !g_variant_get_boolean(value);
    // Borrowed from the reply: one copy per name, the host's.
    records[i].name = strdup(g_variant_get_string(name, nullptr));
    if (records[i].name == nullptr) {
      log_out_of_memory();
      records_free(records, i);
      return CASING_NO_MEMORY;
    }
  }
  *values = records;
  return count;
}

// The port path: the casing ports as records, or count as it stands when
// there are none; CASING_NO_MEMORY when the array cannot be allocated.
int casing_values_from_ports(int count, casing_value **values, int timeout) noexcept {
  GList *ports = nullptr;
  if (!io2d_get_casing_ports(timeout, &ports) || ports == nullptr) return count;

  const guint n = g_list_length(ports);
  casing_value *records = n <= static_cast<guint>(G_MAXINT) ? records_alloc(n) : nullptr;
  if (records == nullptr) {
    log_out_of_memory();
    g_list_free_full(ports, casing_port_free);
    return CASING_NO_MEMORY;
  }
  int i = 0;
  for (GList *l = ports; l != nullptr; l = l->next, ++i) {
    auto *port = static_cast<casing_port *>(l->data);
    records[i].index = i + 1;
    records[i].state = !port->flag;
    // The port's g_strdup copy passes to the host as it is: GLib allocates
    // with the system malloc (since 2.46), so the host's free() releases it.
    records[i].name = std::exchange(port->name, nullptr);
  }
  g_list_free_full(ports, casing_port_free);
  *values = records;
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// The table's operations

int casing_init() noexcept {
  casd_link.watch_id = link_watch(casd, casd_name_appeared, casd_name_vanished);
  io2d_link.watch_id = link_watch(io2d, io2d_name_appeared, io2d_name_vanished);
  return 0;
}

// The object is linked -z nodelete: after this returns, GLib may still run
// plugin code (a watch's teardown, a proxy's last unref, a cancelled reload's
// callback) when the host next iterates its context, so a host that unloads
// the plugin must not unmap it.
void casing_cleanup() noexcept {
  // First, so that a handler running now in the loop thread, or dispatched
  // before the watch is gone, leaves everything as it is.
  link_stop_watching(casd);
  link_stop_watching(io2d);
  g_bus_unwatch_name(casd_link.watch_id);
  g_bus_unwatch_name(io2d_link.watch_id);
  casd_proxy_drop();
  io2d_proxy_drop();
}

uint32_t casing_get_supported_types(int timeout) noexcept {
  if (casing_count_items(timeout) > 0) return CASING_TYPE;
  // One lock at a time, casd first.
  if (link_has_proxy(casd) || link_has_proxy(io2d)) return 0;
  return TYPES_NOT_READY;
}

int casing_get_nr_of_items(uint32_t type, int timeout) noexcept {
  if (type != CASING_TYPE) return CASING_NONE;
  return casing_count_items(timeout);
}

int casing_noop() noexcept {
  return 0;
}

int casing_get_values_sync_casd(uint32_t type, casing_value **values, int timeout) noexcept {
  if (type != CASING_TYPE) return CASING_NONE;
  // Nowhere to hand records to: no data, and no bus traffic for nothing.
  if (values == nullptr) return CASING_NO_DATA;
  int count = casd_locked_nr_of_detectors();
  if (count > 0) {
    count = casd_read_detectors(count, values, timeout);
    if (count > 0) return count;
  }
  // A casing port found on io2d replaces any failure code carried so far.
  return casing_values_from_ports(count, values, timeout);
}

}  // namespace

extern "C" {
VELK_EXPORT extern const casing_plugin_api plugin_api;
const casing_plugin_api plugin_api = {
    casing_init,
    casing_cleanup,
    casing_get_supported_types,
    casing_get_nr_of_items,
    casing_noop,
    casing_get_values_sync_casd,
    nullptr,
};
}
