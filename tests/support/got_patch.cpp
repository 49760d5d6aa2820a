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

// The dynamic section of a loaded object holds addresses that the loader may
// or may not have relocated in place: values below the base are offsets.
ElfW(Addr) absolute(ElfW(Addr) base, ElfW(Addr) value) {
  return value < base ? value + base : value;
}

struct relro_range {
  ElfW(Addr) base;
  std::uintptr_t start = 0, end = 0;  // of the object's PT_GNU_RELRO segment, if any
};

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
  void *first = reinterpret_cast<void *>(addr & ~(page - 1));
  const std::size_t length = addr + sizeof(void *) - reinterpret_cast<std::uintptr_t>(first);
  if (mprotect(first, length, PROT_READ | PROT_WRITE) != 0) {
    error = std::string("mprotect (writable): ") + std::strerror(errno);
    return false;
  }
  *slot = value;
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

bool got_patch::redirect(void *dl_handle, const char *symbol, void *replacement, void **original,
                         std::string &error) {
  link_map *map = nullptr;
  if (dlinfo(dl_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    error = std::string("got_patch: dlinfo: ") + dlerror();
    return false;
  }
  const ElfW(Addr) base = map->l_addr;
  const ElfW(Rela) *jmprel = nullptr, *rela = nullptr;
  std::size_t jmprel_size = 0, rela_size = 0;
  const ElfW(Sym) *symtab = nullptr;
  const char *strtab = nullptr;
  bool plt_is_rela = true;
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_JMPREL:
        jmprel = reinterpret_cast<const ElfW(Rela) *>(absolute(base, d->d_un.d_ptr));
        break;
      case DT_PLTRELSZ:
        jmprel_size = d->d_un.d_val;
        break;
      case DT_PLTREL:
        plt_is_rela = d->d_un.d_val == DT_RELA;
        break;
      case DT_RELA:
        rela = reinterpret_cast<const ElfW(Rela) *>(absolute(base, d->d_un.d_ptr));
        break;
      case DT_RELASZ:
        rela_size = d->d_un.d_val;
        break;
      case DT_SYMTAB:
        symtab = reinterpret_cast<const ElfW(Sym) *>(absolute(base, d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        strtab = reinterpret_cast<const char *>(absolute(base, d->d_un.d_ptr));
        break;
      default:
        break;
    }
  }
  if (symtab == nullptr || strtab == nullptr || !plt_is_rela) {
    error = std::string("got_patch: ") + map->l_name + ": no symbol table or no RELA relocations";
    return false;
  }

  std::vector<void **> slots;
  for (const auto &[table, bytes] : {std::pair{jmprel, jmprel_size}, std::pair{rela, rela_size}}) {
    if (table == nullptr) continue;
    for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      const auto type = ELF64_R_TYPE(table[i].r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      if (std::strcmp(strtab + symtab[ELF64_R_SYM(table[i].r_info)].st_name, symbol) != 0) continue;
      slots.push_back(reinterpret_cast<void **>(base + table[i].r_offset));
    }
  }
  if (slots.empty()) {
    error = std::string("got_patch: ") + map->l_name + " has no GOT entry for " + symbol;
    return false;
  }

  relro_range relro{base};
  dl_iterate_phdr(find_relro, &relro);
  // With -z now every slot already holds the resolved function.
  *original = *slots.front();
  const std::size_t first_new = entries_.size();
  for (void **slot : slots) {
    entries_.push_back({slot, *slot, relro.start, relro.end});
    if (!write_slot(slot, replacement, relro.start, relro.end, error)) {
      // Put back what this call changed.
      for (std::size_t i = entries_.size(); i-- > first_new;) {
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

void got_patch::restore() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    std::string ignored;
    write_slot(it->slot, it->original, it->relro_start, it->relro_end, ignored);
  }
  entries_.clear();
}

}  // namespace vtest
