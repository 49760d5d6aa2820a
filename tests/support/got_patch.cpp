// SPDX-License-Identifier: MIT
#include "got_patch.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtest {
namespace {

// The relocations through which a call or an address reaches another object:
// RELA tables on x86-64 and aarch64, REL (addend in place) on 32-bit ARM.
using dyn_tag = decltype(ElfW(Dyn)::d_tag);
#if defined(__x86_64__)
using reloc = ElfW(Rela);
constexpr dyn_tag reloc_tag = DT_RELA, reloc_size_tag = DT_RELASZ;
constexpr unsigned jump_slot = R_X86_64_JUMP_SLOT, glob_dat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
using reloc = ElfW(Rela);
constexpr dyn_tag reloc_tag = DT_RELA, reloc_size_tag = DT_RELASZ;
constexpr unsigned jump_slot = R_AARCH64_JUMP_SLOT, glob_dat = R_AARCH64_GLOB_DAT;
#elif defined(__arm__)
using reloc = ElfW(Rel);
constexpr dyn_tag reloc_tag = DT_REL, reloc_size_tag = DT_RELSZ;
constexpr unsigned jump_slot = R_ARM_JUMP_SLOT, glob_dat = R_ARM_GLOB_DAT;
#else
#error "got_patch: no relocation types for this architecture"
#endif
using reloc_info = decltype(reloc::r_info);
#if __SIZEOF_POINTER__ == 8
constexpr unsigned reloc_type(reloc_info info) {
  return ELF64_R_TYPE(info);
}
constexpr std::size_t reloc_symbol(reloc_info info) {
  return ELF64_R_SYM(info);
}
#else
constexpr unsigned reloc_type(reloc_info info) {
  return ELF32_R_TYPE(info);
}
constexpr std::size_t reloc_symbol(reloc_info info) {
  return ELF32_R_SYM(info);
}
#endif

// The dynamic section of a loaded object holds addresses that the loader may
// or may not have relocated in place: values below the base are offsets.
ElfW(Addr) absolute(ElfW(Addr) base, ElfW(Addr) value) {
  // With base 0x7f0000000000, 0x3000 is an offset and becomes 0x7f0000003000, while 0x7f0000003000
  // is returned as it is. With base 0 nothing is below the base and the value stays, which is
  // right as well.
  return value < base ? value + base : value;
}

struct relro_range {
  ElfW(Addr) base;
  std::uintptr_t start = 0, end = 0;  // of the object's PT_GNU_RELRO segment, if any
};

// Callback of dl_iterate_phdr, which passes each loaded object in turn: 0 moves on to the next, 1
// ends the walk once the object with the wanted base is found. Without a RELRO segment start and
// end stay 0, an empty range that no slot lies in.
int find_relro(dl_phdr_info *info, size_t, void *data) noexcept {
  auto *range = static_cast<relro_range *>(data);
  if (info->dlpi_addr != range->base) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      range->start = info->dlpi_addr + ph.p_vaddr;
      range->end = range->start + ph.p_memsz;
    }
  }
  return 1;
}

// Writes value into a GOT slot: its page is opened for the write, and made
// read-only again when it lies in the RELRO segment (linked -z relro, the
// loader closed it after relocating).
bool write_slot(void **slot, void *value, std::uintptr_t relro_start, std::uintptr_t relro_end,
                std::string &error) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto addr = reinterpret_cast<std::uintptr_t>(slot);
  // mprotect needs a page-aligned start. With 4096-byte pages and an 8-byte slot at 0x5ff8, first
  // is 0x5000 and length 0x1000, which reaches exactly to the end of the slot.
  void *first = reinterpret_cast<void *>(addr & ~(page - 1));
  const std::size_t length = addr + sizeof(void *) - reinterpret_cast<std::uintptr_t>(first);
  if (mprotect(first, length, PROT_READ | PROT_WRITE) != 0) {
    error = std::string("mprotect (writable): ") + std::strerror(errno);
    return false;
  }
  *slot = value;
  // Only RELRO pages are closed again. Other pages hold data that must stay writable, such as
  // slots the loader fills lazily, and closing them would crash the next write. On a failure here
  // the new value is already in the slot, so the caller has to undo it.
  if (addr >= relro_start && addr < relro_end && mprotect(first, length, PROT_READ) != 0) {
    error = std::string("mprotect (read-only): ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

got_patch::~got_patch() {
  restore();
}

// Works in two passes: the dynamic section gives the relocation, symbol and string tables, then
// the relocations naming symbol give the slots to rewrite. original is filled before the first
// write, because another thread may enter the replacement as soon as one slot points to it.
// Repeated calls add to entries_, and restore() undoes them all.
bool got_patch::redirect(void *dl_handle, const char *symbol, void *replacement, void **original,
                         std::string &error) {
  link_map *map = nullptr;
  if (dlinfo(dl_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    error = std::string("got_patch: dlinfo: ") + dlerror();
    return false;
  }
  // The load base. dl_iterate_phdr reports the same value as dlpi_addr, which is how find_relro
  // recognises this object.
  const ElfW(Addr) base = map->l_addr;
  const reloc *jmprel = nullptr, *dyn = nullptr;
  std::size_t jmprel_size = 0, dyn_size = 0;
  const ElfW(Sym) *symtab = nullptr;
  const char *strtab = nullptr;
  bool plt_matches = true;
  // The tags come in no fixed order, so addresses and sizes are collected first and the tables
  // read only after the loop.
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == reloc_tag) {
      dyn = reinterpret_cast<const reloc *>(absolute(base, d->d_un.d_ptr));
    } else if (d->d_tag == reloc_size_tag) {
      dyn_size = d->d_un.d_val;
    } else if (d->d_tag == DT_JMPREL) {
      jmprel = reinterpret_cast<const reloc *>(absolute(base, d->d_un.d_ptr));
    } else if (d->d_tag == DT_PLTRELSZ) {
      jmprel_size = d->d_un.d_val;
    } else if (d->d_tag == DT_PLTREL) {
      // The PLT table is read below as an array of reloc, so it must have this architecture's
      // entry layout. An object without the tag keeps the initial true.
      plt_matches = d->d_un.d_val == static_cast<decltype(d->d_un.d_val)>(reloc_tag);
    } else if (d->d_tag == DT_SYMTAB) {
      symtab = reinterpret_cast<const ElfW(Sym) *>(absolute(base, d->d_un.d_ptr));
    } else if (d->d_tag == DT_STRTAB) {
      strtab = reinterpret_cast<const char *>(absolute(base, d->d_un.d_ptr));
    }
  }
  if (symtab == nullptr || strtab == nullptr || !plt_matches) {
    error = std::string("got_patch: ") + map->l_name + ": no symbol table or no " +
            (reloc_tag == DT_RELA ? "RELA" : "REL") + " relocations";
    return false;
  }

  std::vector<void **> slots;
  // Both tables are searched, since one object can reach the same function by a PLT call and by a
  // stored address; patching one kind alone would let some calls through to the real function. An
  // absent table is null and skipped.
  for (const auto &[table, bytes] : {std::pair{jmprel, jmprel_size}, std::pair{dyn, dyn_size}}) {
    if (table == nullptr) continue;
    for (std::size_t i = 0; i < bytes / sizeof(reloc); ++i) {
      const auto type = reloc_type(table[i].r_info);
      if (type != jump_slot && type != glob_dat) continue;
      // Compares names alone; a symbol's version plays no part.
      if (std::strcmp(strtab + symtab[reloc_symbol(table[i].r_info)].st_name, symbol) != 0)
        continue;
      slots.push_back(reinterpret_cast<void **>(base + table[i].r_offset));
    }
  }
  // Must come before slots.front() is read below, and leaves original untouched on this failure.
  if (slots.empty()) {
    error = std::string("got_patch: ") + map->l_name + " has no GOT entry for " + symbol;
    return false;
  }

  relro_range relro{base};
  dl_iterate_phdr(find_relro, &relro);
  // With -z now every slot already holds the resolved function.
  *original = *slots.front();
  // Marks where this call's entries begin, so that a rollback leaves the redirections of earlier
  // calls in place.
  const std::size_t first_new = entries_.size();
  for (void **slot : slots) {
    // Recorded before the write, so that the rollback also covers a slot whose value was written
    // but whose page could not be closed.
    entries_.push_back({slot, *slot, relro.start, relro.end});
    if (!write_slot(slot, replacement, relro.start, relro.end, error)) {
      // Put back what this call changed.
      for (std::size_t i = entries_.size(); i-- > first_new;) {
        // A separate string, so that error keeps the reason of the write that failed first.
        std::string ignored;
        write_slot(entries_[i].slot, entries_[i].original, entries_[i].relro_start,
                   entries_[i].relro_end, ignored);
      }
      entries_.resize(first_new);
      return false;
    }
  }
  return true;
}

// Goes newest first: a slot redirected twice has the first replacement as its second entry's
// original, and only the oldest entry holds the real function. The slots lie in the patched
// object, which must still be loaded here. Clearing the entries makes a second call, or the
// destructor after it, do nothing.
void got_patch::restore() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    std::string ignored;
    write_slot(it->slot, it->original, it->relro_start, it->relro_end, ignored);
  }
  entries_.clear();
}

}  // namespace vtest
