// The special heap numbers: a page region per block (32765), a tagged page
// region per block (32766), and a block of the process's local heap (32767).
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr uint8_t CHANNEL_TAG_TAGGED = 1;
inline constexpr uint8_t CHANNEL_TAG_LOCAL = 2;
inline constexpr uint32_t kPagesHeaderBytes = 4;   // far base
inline constexpr uint32_t kTaggedHeaderBytes = 5;  // tag, far base
inline constexpr uint32_t kTaggedUnitBytes = 32;
inline constexpr uint32_t kLocalHeaderBytes = 1;   // tag

uint32_t PagesAlloc(int32_t heap, uint32_t size);
int32_t PagesFree(int32_t heap, uint32_t address);
uint32_t TaggedAlloc(int32_t heap, uint32_t count);
int32_t TaggedFree(int32_t heap, uint32_t address);
uint32_t LocalChannelAlloc(int32_t heap, uint32_t size);
uint32_t LocalChannelReAlloc(int32_t heap, uint32_t address, uint32_t size);
int32_t LocalChannelFree(int32_t heap, uint32_t address);

// 32765 for an address that PagesAlloc returned, 32766 for one TaggedAlloc
// returned, 0 for anything else. Reads no memory before the page provider
// has confirmed that the header lies in a live region of this process.
int32_t ChannelOfPointer(uint32_t address);

// Copies count bytes, the last byte first and the first byte last.
void CopyBytes(uint8_t* destination, const uint8_t* source, uint32_t count);

}  // namespace zavozi95
