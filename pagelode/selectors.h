// Selector aliases in the process's local descriptor table, where the kernel
// allows it (modify_ldt on x86). Elsewhere the shared selector table alone
// stands and far pointers still convert both ways.
#pragma once

#include <cstdint>

namespace zavozi95::pagelode {

// Makes the entry a 16-bit data segment over [base, base + limit]; false
// where descriptor tables cannot be changed (then it is not tried again).
bool InstallDescriptor(uint32_t index, uint32_t base, uint32_t limit);

// Whether this process's entry holds that segment already (as this process
// wrote it last).
bool DescriptorHolds(uint32_t index, uint32_t base, uint32_t limit);

// Empties the entry in this process; no call for an entry never written.
void ClearDescriptor(uint32_t index);

// Whether this process can put selectors into its descriptor table.
bool DescriptorsUsable();

// Reads the byte at selector:offset through a segment register; false where
// that cannot be done. The selector must be installed in this process.
bool ReadThroughSelector(uint16_t selector, uint16_t offset, uint8_t* out);

}  // namespace zavozi95::pagelode
