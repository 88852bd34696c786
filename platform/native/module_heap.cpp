// The C run time's heap as the driver module sees it. The module's import
// slots for malloc, calloc, realloc and free are pointed at the functions
// below as soon as the stand-in sees the module loaded, so that the test
// control can count the blocks the module takes and make its Nth allocation
// fail ("malloc" in FailCall, CallCount and the fault sweep). Only the
// module's own calls come here: the stand-in, the tests and the C++ library
// keep the C library's heap as it is. The functions behind the slots are the
// ones the module would have reached anyway (the C library's, or a
// sanitizer's in those builds), so blocks stay interchangeable.
//
// The module is the loaded object that defines GetTTSInterface. Its slots
// are found through its dynamic section (the relocations that name the four
// functions), the way the loader itself filled them.
#include "module_heap.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace vxstandin {
namespace {

#if __SIZEOF_POINTER__ == 8
#define VX_R_SYM ELF64_R_SYM
#else
#define VX_R_SYM ELF32_R_SYM
#endif

// Blocks the module holds: every successful allocation counts one, every
// free of a block one less. Relaxed atomics, no lock: a lock taken on every
// allocation would order the module's threads for ThreadSanitizer.
std::atomic<long> g_blocks{0};

// Every block is guarded: 16 bytes in front (its size and a mark) and 16
// bytes of a known pattern behind, checked when the module frees the block.
// A write past either end stops the program there with the block's size,
// where the plain build would go on with a corrupted heap. Under
// AddressSanitizer the guards are poisoned too, so a write into them is
// reported on the spot, like one into its own red zones (which do not see a
// byte written into a block of 0 bytes).
#if defined(__SANITIZE_ADDRESS__)
#define VX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_ASAN 1
#endif
#endif
#ifdef VX_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
void Poison(void* address, size_t size) { __asan_poison_memory_region(address, size); }
void Unpoison(void* address, size_t size) { __asan_unpoison_memory_region(address, size); }
#else
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
#endif

struct Guard {
  size_t size;
  uint64_t mark;
};
static_assert(sizeof(Guard) == 16, "a guard keeps the block's alignment");
constexpr uint64_t kMark = 0x5658484541503031ull;  // "VXHEAP01"
constexpr unsigned char kPattern = 0xFD;
constexpr size_t kTail = 16;

[[noreturn]] void HeapBroken(const char* what, size_t size) {
  std::fprintf(stderr, "vorlix stand-in: the module %s (a block of %zu bytes)\n", what, size);
  std::fflush(stderr);
  std::abort();
}

void* Take(size_t size, bool zero) {
  if (HeapAllocationFails() || size > static_cast<size_t>(-1) - sizeof(Guard) - kTail) {
    errno = ENOMEM;
    return nullptr;
  }
  unsigned char* raw = static_cast<unsigned char*>(std::malloc(sizeof(Guard) + size + kTail));
  if (!raw) return nullptr;
  Guard guard{size, kMark};
  std::memcpy(raw, &guard, sizeof guard);
  if (zero) std::memset(raw + sizeof(Guard), 0, size);
  std::memset(raw + sizeof(Guard) + size, kPattern, kTail);
  Poison(raw, sizeof(Guard));
  Poison(raw + sizeof(Guard) + size, kTail);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return raw + sizeof(Guard);
}

// The guard of a block the module hands back, checked (and unpoisoned).
unsigned char* Checked(void* block, size_t* size) {
  unsigned char* raw = static_cast<unsigned char*>(block) - sizeof(Guard);
  Unpoison(raw, sizeof(Guard));
  Guard guard;
  std::memcpy(&guard, raw, sizeof guard);
  if (guard.mark != kMark) HeapBroken("gave back a block it was not given, or wrote before its start", guard.size);
  Unpoison(raw + sizeof(Guard) + guard.size, kTail);
  for (size_t i = 0; i < kTail; ++i) {
    if (raw[sizeof(Guard) + guard.size + i] != kPattern) HeapBroken("wrote past the end of a block", guard.size);
  }
  *size = guard.size;
  return raw;
}

void Give(void* block) {
  if (!block) return;
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  size_t size = 0;
  unsigned char* raw = Checked(block, &size);
  std::memset(raw, 0, sizeof(Guard));
  std::free(raw);
}

void* ModuleMalloc(size_t size) { return Take(size, false); }

void* ModuleCalloc(size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return Take(count * size, true);
}

void* ModuleRealloc(void* block, size_t size) {
  if (!block) return Take(size, false);
  // glibc's realloc(p, 0) frees p and returns null: a free, not a failure.
  if (size == 0) {
    Give(block);
    return nullptr;
  }
  size_t old = 0;
  unsigned char* raw = Checked(block, &old);
  Poison(raw, sizeof(Guard));
  Poison(raw + sizeof(Guard) + old, kTail);
  void* moved = Take(size, false);
  if (!moved) return nullptr;  // the old block stays the caller's
  std::memcpy(moved, block, old < size ? old : size);
  Give(block);
  return moved;
}

void ModuleFree(void* block) { Give(block); }

struct Replacement {
  const char* name;
  void* function;
};
const Replacement kReplacements[] = {
    {"malloc", reinterpret_cast<void*>(&ModuleMalloc)},
    {"calloc", reinterpret_cast<void*>(&ModuleCalloc)},
    {"realloc", reinterpret_cast<void*>(&ModuleRealloc)},
    {"free", reinterpret_cast<void*>(&ModuleFree)},
};

// What one loaded object's dynamic section says about its symbols and
// relocations. Addresses are absolute.
struct DynamicInfo {
  const ElfW(Sym) * symbols = nullptr;
  const char* strings = nullptr;
  const uint32_t* gnuHash = nullptr;
  const uint32_t* sysvHash = nullptr;
  uintptr_t pltRelocations = 0;
  size_t pltSize = 0;
  bool pltIsRela = true;
  uintptr_t relocations = 0;  // DT_RELA or DT_REL
  size_t relocationsSize = 0;
  bool relocationsAreRela = true;
};

// The loader relocates most d_ptr entries in place, but not on every
// architecture, nor for every object: a value below the load address is
// still relative.
uintptr_t Absolute(ElfW(Addr) value, uintptr_t base) { return value < base ? value + base : value; }

DynamicInfo ReadDynamic(const dl_phdr_info* info) {
  DynamicInfo d;
  const uintptr_t base = info->dlpi_addr;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (!dynamic) return d;
  for (const ElfW(Dyn)* e = dynamic; e->d_tag != DT_NULL; ++e) {
    switch (e->d_tag) {
      case DT_SYMTAB:
        d.symbols = reinterpret_cast<const ElfW(Sym)*>(Absolute(e->d_un.d_ptr, base));
        break;
      case DT_STRTAB:
        d.strings = reinterpret_cast<const char*>(Absolute(e->d_un.d_ptr, base));
        break;
      case DT_GNU_HASH:
        d.gnuHash = reinterpret_cast<const uint32_t*>(Absolute(e->d_un.d_ptr, base));
        break;
      case DT_HASH:
        d.sysvHash = reinterpret_cast<const uint32_t*>(Absolute(e->d_un.d_ptr, base));
        break;
      case DT_JMPREL:
        d.pltRelocations = Absolute(e->d_un.d_ptr, base);
        break;
      case DT_PLTRELSZ:
        d.pltSize = e->d_un.d_val;
        break;
      case DT_PLTREL:
        d.pltIsRela = e->d_un.d_val == DT_RELA;
        break;
      case DT_RELA:
        d.relocations = Absolute(e->d_un.d_ptr, base);
        d.relocationsAreRela = true;
        break;
      case DT_RELASZ:
        d.relocationsSize = e->d_un.d_val;
        break;
      case DT_REL:
        d.relocations = Absolute(e->d_un.d_ptr, base);
        d.relocationsAreRela = false;
        break;
      case DT_RELSZ:
        d.relocationsSize = e->d_un.d_val;
        break;
      default:
        break;
    }
  }
  return d;
}

uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 33 + *p;
  return h;
}

uint32_t SysvHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

bool IsDefinition(const DynamicInfo& d, uint32_t index, const char* name) {
  const ElfW(Sym)& symbol = d.symbols[index];
  return symbol.st_shndx != SHN_UNDEF && std::strcmp(d.strings + symbol.st_name, name) == 0;
}

// Whether the object defines `name` among its dynamic symbols.
bool Defines(const DynamicInfo& d, const char* name) {
  if (!d.symbols || !d.strings) return false;
  if (d.gnuHash) {
    const uint32_t buckets = d.gnuHash[0];
    const uint32_t offset = d.gnuHash[1];
    const uint32_t bloomWords = d.gnuHash[2];
    if (buckets == 0) return false;
    const uint32_t* bucket =
        reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(d.gnuHash + 4) + bloomWords);
    const uint32_t* chain = bucket + buckets;
    const uint32_t hash = GnuHash(name);
    uint32_t index = bucket[hash % buckets];
    if (index < offset) return false;
    for (;; ++index) {
      const uint32_t entry = chain[index - offset];
      if ((entry | 1) == (hash | 1) && IsDefinition(d, index, name)) return true;
      if (entry & 1) return false;
    }
  }
  if (d.sysvHash) {
    const uint32_t buckets = d.sysvHash[0];
    if (buckets == 0) return false;
    const uint32_t* bucket = d.sysvHash + 2;
    const uint32_t* chain = bucket + buckets;
    for (uint32_t index = bucket[SysvHash(name) % buckets]; index != STN_UNDEF; index = chain[index]) {
      if (IsDefinition(d, index, name)) return true;
    }
  }
  return false;
}

// The page-aligned read-only-after-relocation range of the object, if any.
bool InRelro(const dl_phdr_info* info, uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_GNU_RELRO) continue;
    const uintptr_t start = info->dlpi_addr + p.p_vaddr;
    if (address >= start && address < start + p.p_memsz) return true;
  }
  return false;
}

// The module's slots that point here, as last seen. The loader fills a new
// object's slots after it can already be seen in the list of objects, so a
// slot pointed here too early is pointed here again when it is next looked
// at. Under g_watchLock.
struct Slot {
  void** address;
  void* function;
  bool relro;  // in the range the loader makes read-only after relocation
};
constexpr int kMaxSlots = 64;
Slot g_slots[kMaxSlots];
int g_slotCount = 0;
unsigned long long g_adds = ~0ull;
unsigned long long g_subs = ~0ull;
std::mutex g_watchLock;

void Store(const Slot& slot) {
  if (__atomic_load_n(slot.address, __ATOMIC_RELAXED) == slot.function) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot.address) & ~(page - 1));
  if (slot.relro && mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return;
  __atomic_store_n(slot.address, slot.function, __ATOMIC_RELAXED);
  if (slot.relro) mprotect(start, page, PROT_READ);
}

template <class Relocation>
void PointSlots(const dl_phdr_info* info, const DynamicInfo& d, uintptr_t table, size_t size) {
  if (!table || !size) return;
  const Relocation* relocation = reinterpret_cast<const Relocation*>(table);
  for (size_t i = 0; i < size / sizeof(Relocation); ++i) {
    const ElfW(Sym)& symbol = d.symbols[VX_R_SYM(relocation[i].r_info)];
    if (symbol.st_shndx != SHN_UNDEF) continue;
    const char* name = d.strings + symbol.st_name;
    for (const Replacement& r : kReplacements) {
      if (std::strcmp(name, r.name) != 0 || g_slotCount == kMaxSlots) continue;
      void** address = reinterpret_cast<void**>(info->dlpi_addr + relocation[i].r_offset);
      Slot& slot = g_slots[g_slotCount++];
      slot = Slot{address, r.function, InRelro(info, reinterpret_cast<uintptr_t>(address))};
      Store(slot);
    }
  }
}

void PointModule(const dl_phdr_info* info) {
  const DynamicInfo d = ReadDynamic(info);
  if (!Defines(d, "GetTTSInterface")) return;
  if (d.pltIsRela) {
    PointSlots<ElfW(Rela)>(info, d, d.pltRelocations, d.pltSize);
  } else {
    PointSlots<ElfW(Rel)>(info, d, d.pltRelocations, d.pltSize);
  }
  // Slots filled at load (an address taken, or -fno-plt) are data
  // relocations.
  if (d.relocationsAreRela) {
    PointSlots<ElfW(Rela)>(info, d, d.relocations, d.relocationsSize);
  } else {
    PointSlots<ElfW(Rel)>(info, d, d.relocations, d.relocationsSize);
  }
}

}  // namespace

void WatchModuleHeap() {
  // Everything happens inside one walk of the loader's list, which keeps
  // objects from being unloaded meanwhile: the slots recorded belong to
  // objects that are still there as long as nothing was unloaded since. The
  // first object's record carries the loader's counts of loads and unloads;
  // while they stand, only the recorded slots are looked at.
  std::lock_guard<std::mutex> guard(g_watchLock);
  bool first = true;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) {
        bool& isFirst = *static_cast<bool*>(data);
        if (isFirst) {
          isFirst = false;
          if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) return 1;
          if (info->dlpi_adds == g_adds && info->dlpi_subs == g_subs) {
            for (int i = 0; i < g_slotCount; ++i) Store(g_slots[i]);
            return 1;
          }
          g_adds = info->dlpi_adds;
          g_subs = info->dlpi_subs;
          g_slotCount = 0;
        }
        PointModule(info);
        return 0;
      },
      &first);
}

long ModuleHeapBlocks() { return g_blocks.load(std::memory_order_relaxed); }

}  // namespace vxstandin
