// Selectors on Windows: the shared table alone, far pointers converting both
// ways through it. Windows documents no way for a Win32 program to write its
// local descriptor table. Wine's ntdll does answer NtSetLdtEntries, and a
// selector written so loads into a segment register, but Wine keeps that
// table for itself too (each thread's %fs selector comes from it) without
// knowing of entries written past its allocator: one of ours could replace a
// thread's, or be replaced by the next thread Wine starts.
#include "pagelode/selectors.h"

namespace zavozi95::pagelode {

bool InstallDescriptor(uint32_t, uint32_t, uint32_t) { return false; }

bool ReadHostEntries() { return false; }

bool HostHoldsEntry(uint32_t) { return false; }

bool DescriptorHolds(uint32_t, uint32_t, uint32_t) { return false; }

void ClearDescriptor(uint32_t) {}

bool DescriptorsUsable() { return false; }

bool ReadThroughSelector(uint16_t, uint16_t, uint8_t*) { return false; }

}  // namespace zavozi95::pagelode
