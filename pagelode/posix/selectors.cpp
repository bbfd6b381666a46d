#include "pagelode/selectors.h"

#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>
#define ZAVOZI95_HAS_LDT 1
#endif

namespace zavozi95::pagelode {

namespace {
// 0: not tried, 1: works, -1: refused by the kernel.
std::atomic<int> g_descriptors{0};

// What this process's table holds, entry by entry, as this process wrote
// it: a change the table already has costs no call, and an entry never
// written needs no clearing. A forked child inherits the table and this copy
// of it together. Changed with the arena's lock held (the probe aside, which
// uses the last entry before anything else can).
struct Installed {
  uint32_t base;
  uint32_t limit_plus_one;  // 0: empty
};
Installed g_installed[8192];

// The entries the host program holds: found in the table holding a
// descriptor this process did not write. Never written or cleared here.
bool g_host[8192];

#ifdef ZAVOZI95_HAS_LDT
constexpr uint32_t kDescriptorBytes = 8;

// A copy of the table as the kernel answers it, entry by entry from 0; one
// reader at a time.
std::mutex g_table_lock;
uint8_t g_table[8192 * kDescriptorBytes];

constexpr int kReadLdt = 0;
constexpr int kWriteLdt = 0x11;

bool WriteDescriptor(const user_desc& descriptor) {
  user_desc copy = descriptor;
  return syscall(SYS_modify_ldt, kWriteLdt, &copy, sizeof copy) == 0;
}

// Reads entries 0 to `entries` - 1 into g_table (the caller holds its
// lock); entries past the end of the process's table read empty. -1 where
// the table cannot be read.
long ReadTable(uint32_t entries) {
  const size_t bytes = size_t{entries} * kDescriptorBytes;
  memset(g_table, 0, bytes);
  return syscall(SYS_modify_ldt, kReadLdt, g_table, bytes);
}

// Whether the copy's entry `index` holds a descriptor this process did not
// write: an empty entry (all zero, as the kernel keeps a cleared one) is
// nobody's, and one that holds what this process wrote there is its own.
bool HeldByHost(uint32_t index) {
  const uint8_t* d = g_table + size_t{index} * kDescriptorBytes;
  bool empty = true;
  for (uint32_t k = 0; k < kDescriptorBytes; ++k) empty = empty && d[k] == 0;
  if (empty) return false;
  const Installed& mine = g_installed[index];
  if (mine.limit_plus_one == 0) return true;
  const uint32_t base = d[2] | (d[3] << 8) | (d[4] << 16) | (uint32_t{d[7]} << 24);
  const uint32_t limit = d[0] | (d[1] << 8) | ((d[6] & 0x0Fu) << 16);
  return base != mine.base || limit + 1 != mine.limit_plus_one;
}

// Reads the table up to `index` and answers whether the host holds that
// entry (remembering it if so); false where the table cannot be read.
bool HostHoldsNow(uint32_t index) {
  if (index >= 8192) return false;
  const std::lock_guard<std::mutex> guard(g_table_lock);
  if (ReadTable(index + 1) < 0) return false;
  if (HeldByHost(index)) g_host[index] = true;
  return g_host[index];
}
#endif
}  // namespace

bool ReadHostEntries() {
#ifdef ZAVOZI95_HAS_LDT
  const std::lock_guard<std::mutex> guard(g_table_lock);
  if (ReadTable(8192) < 0) return false;
  for (uint32_t i = 0; i < 8192; ++i) {
    if (HeldByHost(i)) g_host[i] = true;
  }
  return true;
#else
  return false;
#endif
}

bool HostHoldsEntry(uint32_t index) { return index < 8192 && g_host[index]; }

bool InstallDescriptor(uint32_t index, uint32_t base, uint32_t limit) {
#ifdef ZAVOZI95_HAS_LDT
  if (g_descriptors.load() < 0) return false;
  if (HostHoldsEntry(index) || HostHoldsNow(index)) {
    if (index < 8192) g_installed[index] = Installed{0, 0};
    return false;
  }
  user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = index;
  d.base_addr = base;
  d.limit = limit;
  d.seg_32bit = 0;  // a 16-bit segment, as 16:16 code expects
  d.contents = 0;   // data, expanding up
  d.read_exec_only = 0;
  d.limit_in_pages = 0;
  d.seg_not_present = 0;
  d.useable = 1;
  const bool ok = WriteDescriptor(d);
  if (g_descriptors.load() == 0) g_descriptors.store(ok ? 1 : -1);
  if (ok && index < 8192) g_installed[index] = Installed{base, limit + 1};
  return ok;
#else
  (void)index;
  (void)base;
  (void)limit;
  g_descriptors.store(-1);
  return false;
#endif
}

bool DescriptorHolds(uint32_t index, uint32_t base, uint32_t limit) {
  return index < 8192 && g_installed[index].limit_plus_one == limit + 1 && g_installed[index].base == base;
}

void ClearDescriptor(uint32_t index) {
#ifdef ZAVOZI95_HAS_LDT
  if (g_descriptors.load() <= 0 || (index < 8192 && g_installed[index].limit_plus_one == 0)) return;
  const bool host_wrote_since = HostHoldsNow(index);
  if (index < 8192) g_installed[index] = Installed{0, 0};
  if (host_wrote_since) return;
  user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = index;
  d.read_exec_only = 1;  // the kernel's form of an empty entry
  d.seg_not_present = 1;
  WriteDescriptor(d);
#else
  (void)index;
#endif
}

bool DescriptorsUsable() {
  if (g_descriptors.load() == 0) {
    // Probe with the last entry the host does not hold, since the table
    // hands the last ones out last.
    ReadHostEntries();
    uint32_t probe = 8191;
    while (probe > 0 && HostHoldsEntry(probe)) --probe;
    if (InstallDescriptor(probe, 0, 0)) ClearDescriptor(probe);
  }
  return g_descriptors.load() > 0;
}

bool ReadThroughSelector(uint16_t selector, uint16_t offset, uint8_t* out) {
#if defined(__x86_64__)
  if (!DescriptorsUsable()) return false;
  // %gs is free in 64-bit user code (thread data lives behind %fs).
  uint16_t saved;
  uint8_t value;
  asm volatile("mov %%gs, %0" : "=r"(saved));
  asm volatile(
      "mov %1, %%gs\n\t"
      "movb %%gs:(%2), %0\n\t"
      "mov %3, %%gs"
      : "=&q"(value)
      : "r"(selector), "r"(static_cast<uintptr_t>(offset)), "r"(saved)
      : "memory");
  *out = value;
  return true;
#else
  (void)selector;
  (void)offset;
  (void)out;
  return false;
#endif
}

}  // namespace zavozi95::pagelode
