// Selectors on Windows: the shared table alone. A Win32 program has no
// documented way to write its local descriptor table, so far pointers
// convert both ways through the table and are not loaded into a segment
// register.
#include "pagelode/selectors.h"

namespace zavozi95::pagelode {

bool InstallDescriptor(uint32_t, uint32_t, uint32_t) { return false; }

void ClearDescriptor(uint32_t) {}

bool DescriptorsUsable() { return false; }

bool ReadThroughSelector(uint16_t, uint16_t, uint8_t*) { return false; }

}  // namespace zavozi95::pagelode
