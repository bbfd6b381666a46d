// Selector aliases in the process's local descriptor table, where the kernel
// allows it (modify_ldt on x86). Elsewhere the shared selector table alone
// stands and far pointers still convert both ways.
#pragma once

#include <cstdint>

namespace zavozi95::pagelode {

// The entries of the table that the host program installed itself are its
// own: the table is read before an entry is written or cleared, and an
// entry that holds a descriptor this process did not write is left alone
// and remembered as the host's from then on.

// Makes the entry a 16-bit data segment over [base, base + limit]; false
// where descriptor tables cannot be changed (then it is not tried again),
// and false, writing nothing, where the host holds the entry.
bool InstallDescriptor(uint32_t index, uint32_t base, uint32_t limit);

// Reads the whole table and notes every entry the host holds; false where
// the table cannot be read (no descriptor table of the process's).
bool ReadHostEntries();

// Whether a read found entry `index` held by the host.
bool HostHoldsEntry(uint32_t index);

// Whether this process's entry holds that segment already (as this process
// wrote it last).
bool DescriptorHolds(uint32_t index, uint32_t base, uint32_t limit);

// Empties the entry in this process; no call for an entry never written,
// nor for one the host has written since.
void ClearDescriptor(uint32_t index);

// Whether this process can put selectors into its descriptor table.
bool DescriptorsUsable();

// Reads the byte at selector:offset through a segment register; false where
// that cannot be done. The selector must be installed in this process.
bool ReadThroughSelector(uint16_t selector, uint16_t offset, uint8_t* out);

}  // namespace zavozi95::pagelode
