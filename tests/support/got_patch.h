// SPDX-License-Identifier: MIT
// Redirects the calls that one loaded object makes to a function of another
// object, by rewriting the object's own GOT entries for it. The object's code
// is untouched and other objects (GLib, the executable) keep calling the real
// function. For fault injection and for pausing a thread at a chosen call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

class got_patch {
 public:
  got_patch() = default;
  ~got_patch();  // restores every entry
  got_patch(const got_patch &) = delete;
  got_patch &operator=(const got_patch &) = delete;

  // Points every GOT entry through which the object behind dl_handle (from
  // dlopen) reaches symbol (PLT jump slots and address-taken GLOB_DAT
  // entries) at replacement, and gives what the entries held before in
  // original. False, with the reason in error and nothing changed, when the
  // object has no such entry or it cannot be written.
  bool redirect(void *dl_handle, const char *symbol, void *replacement, void **original,
                std::string &error);
  // Puts every redirected entry back.
  void restore();

 private:
  struct entry {
    void **slot;
    void *original;
    std::uintptr_t relro_start, relro_end;  // the object's read-only-after-relocation range
  };
  std::vector<entry> entries_;
};

}  // namespace vtest
