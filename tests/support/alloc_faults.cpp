// SPDX-License-Identifier: MIT
#include "alloc_faults.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vtest {
namespace {

using malloc_fn = void *(*)(std::size_t);
using strdup_fn = char *(*)(const char *);
using free_fn = void (*)(void *);

// Shared with the wrappers, which may run in any thread.
struct fault_state {
  // The process-wide claim on the wrappers, separate from the installed_ flag of one instance.
  std::atomic<bool> installed{false};
  // What the plugin's entries held: set by got_patch before it points them
  // at the wrappers.
  void *real_malloc = nullptr;
  void *real_strdup = nullptr;
  void *real_free = nullptr;
  std::atomic<std::uint64_t> malloc_failing{0};  // bit n-1: fail call n
  std::atomic<std::uint64_t> strdup_failing{0};
  std::atomic<unsigned> malloc_calls{0};
  std::atomic<unsigned> malloc_failed{0};
  std::atomic<unsigned> strdup_calls{0};
  std::atomic<unsigned> strdup_failed{0};
  std::atomic<unsigned> free_calls{0};
  std::atomic<std::size_t> largest_malloc{0};
};

// Global because the wrappers must keep the C signatures of malloc, strdup and free, which leave
// no room for a context argument.
fault_state state;

// Call 3 tests bit 2. The range check comes first because shifting a 64-bit value by 64 or more is
// undefined; later calls simply go through.
bool chosen(const std::atomic<std::uint64_t> &failing, unsigned call) noexcept {
  return call >= 1 && call <= 64 && (failing.load() >> (call - 1) & 1u) != 0;
}

void *malloc_wrapper(std::size_t size) noexcept {
  // The atomic increment gives concurrent calls distinct numbers, so one chosen bit fails one
  // call.
  const unsigned call = ++state.malloc_calls;
  std::size_t largest = state.largest_malloc.load();
  // A failed exchange reloads largest, so the loop ends once this size is stored or another thread
  // has stored one at least as large. Sizes of calls about to fail count too.
  while (size > largest && !state.largest_malloc.compare_exchange_weak(largest, size)) {
  }
  if (chosen(state.malloc_failing, call)) {
    ++state.malloc_failed;
    errno = ENOMEM;
    return nullptr;
  }
  return reinterpret_cast<malloc_fn>(state.real_malloc)(size);
}

char *strdup_wrapper(const char *s) noexcept {
  const unsigned call = ++state.strdup_calls;
  if (chosen(state.strdup_failing, call)) {
    ++state.strdup_failed;
    errno = ENOMEM;
    return nullptr;
  }
  return reinterpret_cast<strdup_fn>(state.real_strdup)(s);
}

void free_wrapper(void *p) noexcept {
  ++state.free_calls;
  reinterpret_cast<free_fn>(state.real_free)(p);
}

}  // namespace

alloc_faults::~alloc_faults() {
  uninstall();
}

bool alloc_faults::install(void *dl_handle, std::string &error) {
  // The exchange claims the wrappers and tells whether someone already had them, in one step.
  if (installed_ || state.installed.exchange(true)) {
    error = "alloc_faults: already installed in this process";
    return false;
  }
  // Clears failures chosen earlier, so choose them after install().
  reset();
  // Stops at the first entry that fails. Since malloc comes last, free is already counted when
  // malloc calls start to be.
  if (!patch_.redirect(dl_handle, "free", reinterpret_cast<void *>(&free_wrapper), &state.real_free,
                       error) ||
      !patch_.redirect(dl_handle, "strdup", reinterpret_cast<void *>(&strdup_wrapper),
                       &state.real_strdup, error) ||
      !patch_.redirect(dl_handle, "malloc", reinterpret_cast<void *>(&malloc_wrapper),
                       &state.real_malloc, error)) {
    // Undoes the redirections that succeeded before the failure, then gives up the claim.
    patch_.restore();
    state.installed = false;
    return false;
  }
  installed_ = true;
  return true;
}

void alloc_faults::uninstall() {
  // An instance that never installed must not release another's claim.
  if (!installed_) return;
  // Entries go back before the claim is released; otherwise a new instance could save a wrapper as
  // the real function.
  patch_.restore();
  installed_ = false;
  state.installed = false;
}

void alloc_faults::fail_malloc_call(unsigned n) {
  if (n >= 1 && n <= 64) state.malloc_failing |= std::uint64_t{1} << (n - 1);
}

void alloc_faults::fail_strdup_call(unsigned n) {
  if (n >= 1 && n <= 64) state.strdup_failing |= std::uint64_t{1} << (n - 1);
}

// Leaves the claim and the saved functions alone, so it can be used between steps while installed.
void alloc_faults::reset() {
  state.malloc_failing = 0;
  state.strdup_failing = 0;
  state.malloc_calls = 0;
  state.malloc_failed = 0;
  state.strdup_calls = 0;
  state.strdup_failed = 0;
  state.free_calls = 0;
  state.largest_malloc = 0;
}

alloc_counts alloc_faults::counts() const {
  return {state.malloc_calls.load(),  state.malloc_failed.load(), state.strdup_calls.load(),
          state.strdup_failed.load(), state.free_calls.load(),    state.largest_malloc.load()};
}

}  // namespace vtest
