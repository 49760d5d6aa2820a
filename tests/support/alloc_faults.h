// SPDX-License-Identifier: MIT
// Allocation failures injected at a loaded object's own malloc and strdup
// calls, with no help from the object's code.
//
// install() points the object's GOT entries for malloc, strdup and free at
// counting wrappers; those forward to the functions the entries held before
// (so the sanitizers' allocators keep working) unless a call was chosen to
// fail, which then returns NULL with errno ENOMEM. Only the object's own calls
// are affected: GLib's allocations are not. One instance per process at a time.
#pragma once

#include <cstddef>
#include <string>

#include "got_patch.h"

namespace vtest {

struct alloc_counts {
  unsigned malloc_calls = 0;  // failed ones included
  unsigned malloc_failed = 0;
  unsigned strdup_calls = 0;
  unsigned strdup_failed = 0;
  unsigned free_calls = 0;         // free(NULL) included
  std::size_t largest_malloc = 0;  // the largest size asked of malloc
};

class alloc_faults {
 public:
  alloc_faults() = default;
  ~alloc_faults();  // restores the entries
  alloc_faults(const alloc_faults &) = delete;
  alloc_faults &operator=(const alloc_faults &) = delete;

  // Patches the object that dl_handle (from dlopen) refers to. False, with a
  // reason in error, when an entry is missing or cannot be written; nothing is
  // left patched then.
  bool install(void *dl_handle, std::string &error);
  void uninstall();

  // Makes the n-th call (1-based, counted since install or reset) fail; calls
  // from 1 to 64 can be chosen, any number of them.
  void fail_malloc_call(unsigned n);
  void fail_strdup_call(unsigned n);
  // Zeroes the counts and forgets the chosen failures.
  void reset();
  alloc_counts counts() const;

 private:
  got_patch patch_;
  bool installed_ = false;
};

}  // namespace vtest
