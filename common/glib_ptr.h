// SPDX-License-Identifier: MIT
// Owning pointers to GLib's reference-counted things, for members and
// containers (g_autoptr is for locals). For the simulator, the tools, the
// tests and the benchmarks; the plugin, plain C in C++, has no use for it.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velk {

// release is the thing's own unref or free function.
template <typename T, void (*release)(T *)>
struct glib_release {
  void operator()(T *p) const noexcept { release(p); }
};
template <typename T, void (*release)(T *)>
using glib_ptr = std::unique_ptr<T, glib_release<T, release>>;

using variant_ptr = glib_ptr<GVariant, g_variant_unref>;

// Any GObject: g_object_unref takes a gpointer, so it needs a deleter of its own.
struct object_unref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
template <typename T>
using object_ptr = std::unique_ptr<T, object_unref>;

}  // namespace velk
