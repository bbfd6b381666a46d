#include "pagelode/selectors.h"

#include <atomic>
#include <cstring>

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

#ifdef ZAVOZI95_HAS_LDT
constexpr int kWriteLdt = 0x11;

bool WriteDescriptor(const user_desc& descriptor) {
  user_desc copy = descriptor;
  return syscall(SYS_modify_ldt, kWriteLdt, &copy, sizeof copy) == 0;
}
#endif
}  // namespace

bool InstallDescriptor(uint32_t index, uint32_t base, uint32_t limit) {
#ifdef ZAVOZI95_HAS_LDT
  if (g_descriptors.load() < 0) return false;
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
  if (index < 8192) g_installed[index] = Installed{0, 0};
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
    // Probe with the last entry, which the table hands out last.
    if (InstallDescriptor(8191, 0, 0)) ClearDescriptor(8191);
  }
  return g_descriptors.load() > 0;
}

// The segment register that user code leaves free: thread data lives behind
// %fs in 64-bit code and behind %gs in 32-bit code.
#if defined(__x86_64__)
#define ZOR_FREE_SEGMENT_REGISTER "%%gs"
#elif defined(__i386__)
#define ZOR_FREE_SEGMENT_REGISTER "%%fs"
#endif

bool ReadThroughSelector(uint16_t selector, uint16_t offset, uint8_t* out) {
#if defined(ZOR_FREE_SEGMENT_REGISTER)
  if (!DescriptorsUsable()) return false;
  uint16_t saved;
  uint8_t value;
  asm volatile("mov " ZOR_FREE_SEGMENT_REGISTER ", %0" : "=r"(saved));
  asm volatile(
      "mov %1, " ZOR_FREE_SEGMENT_REGISTER "\n\t"
      "movb " ZOR_FREE_SEGMENT_REGISTER ":(%2), %0\n\t"
      "mov %3, " ZOR_FREE_SEGMENT_REGISTER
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
