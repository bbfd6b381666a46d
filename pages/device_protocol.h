// What the library and the page-provider device say to each other: the
// device path, the control codes, and the byte layout of a request and of
// its parameter block. Both sides read and write them through this file.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

namespace zavozi95 {

// The device path the library opens for every request.
inline constexpr char kPageProviderPath[] = "\\\\.\\PAGELODE.VXD";

inline constexpr uint32_t kPageBytes = 4096;
inline constexpr uint32_t kPageShift = 12;

// Control codes, passed to the device as they stand.
inline constexpr uint32_t DEVICE_RESERVE_PAGES = 4;  // cell 0: 0, cell 1: pages; output: region
inline constexpr uint32_t DEVICE_FREE_PAGES = 5;     // cell 0: region; no output
inline constexpr uint32_t DEVICE_COMMIT_PAGES = 6;   // cell 0: region, cell 1: pages; no output
inline constexpr uint32_t DEVICE_CREATE_ALIAS = 10;  // cell 0: region, cell 1: bytes; output: selector (low 16 bits)
// A question the library asks of its own device, to recognise channel blocks
// without reading memory that may not exist. Cell 0: an address. Cell 1:
// QUERY_REGION_START answers the first byte of the caller's live region that
// holds the address; QUERY_REGION_ALIAS answers the first selector of the
// caller's region that starts at the address. Fails when there is none.
inline constexpr uint32_t DEVICE_QUERY_REGION = 11;
inline constexpr uint32_t QUERY_REGION_START = 0;
inline constexpr uint32_t QUERY_REGION_ALIAS = 1;
// QUERY_REGION_INSTALL answers the same as QUERY_REGION_ALIAS and first puts
// the region's selectors into the caller's descriptor table where the system
// has one: an alias is made in the shared table only, and a process's own
// table gets it when the process needs the selector in a segment register.
inline constexpr uint32_t QUERY_REGION_INSTALL = 2;

// Two more of the library's own, for a process that keeps a few regions it
// has given up to hand out again. The region stays the caller's live region
// in the arena throughout, so reclamation and tools see it as the owner's.
// DEVICE_KEEP_REGION: cell 0: the caller's region, cell 1: the most pages it
// may have. The names in it go, as they would with a free; the output cell
// answers its page count. Fails (and changes nothing) for anything but a live
// region of the caller of at most that size.
// DEVICE_REUSE_REGION: cell 0: a region the caller kept, cell 1: its page
// count. The output cell answers its first selector (0: none). Fails when it
// is no longer the caller's live, committed region of that size.
// Neither sweeps for owners that are gone: they take no room, and every
// reservation and free still does.
inline constexpr uint32_t DEVICE_KEEP_REGION = 15;
inline constexpr uint32_t DEVICE_REUSE_REGION = 16;

// DEVICE_INSTALL_SELECTORS: puts every live selector of the arena into the
// caller's descriptor table where the system has one, so that any far base
// (a page block's, another process's) loads into a segment register there.
// Cells unused. The output cell answers how many entries were written or
// held them already: 0 where there are none or the system keeps no table of
// the caller's; kSelectorsHeldByHostAnswer when the caller's host program
// holds the entry of a live selector, which is left as it is (the others are
// written). Fails only when the arena cannot be had.
inline constexpr uint32_t DEVICE_INSTALL_SELECTORS = 17;
inline constexpr uint32_t kSelectorsHeldByHostAnswer = 0xFFFFFFFFu;

// Owner tokens, which the locks between processes keep in their lock word
// to say who holds them: the owner slot + 1 in bits 20..30 and the low 20
// bits of the slot's generation below, so that a token is never 0 and bit 31
// stays free for the lock. DEVICE_OWNER_TOKEN: cells unused; the output cell
// answers the caller's token (its slot is taken if it has none yet).
// DEVICE_OWNER_RUNNING: cell 0: a token; the output cell answers 1 while the
// process it names runs, 0 once it has ended (the kernel's answer for the
// slot, as for the owners of regions).
inline constexpr uint32_t DEVICE_OWNER_TOKEN = 30;
inline constexpr uint32_t DEVICE_OWNER_RUNNING = 31;
inline constexpr uint32_t kOwnerTokenSlotShift = 20;
inline constexpr uint32_t kOwnerTokenGenerationMask = (1u << kOwnerTokenSlotShift) - 1;

// The name directory (named blocks). Cell 0: the flat address of a name of
// kNameRecordBytes bytes (up to 63 characters and a terminating 0); for
// publishing, cell 1: the block's address. The output cell answers one of
// the NAME_* results, or for a find that succeeds, the address.
inline constexpr uint32_t DEVICE_PUBLISH_NAME = 12;
inline constexpr uint32_t DEVICE_FIND_NAME = 13;
inline constexpr uint32_t DEVICE_WITHDRAW_NAME = 14;
// DEVICE_PUBLISH_KEPT_NAME publishes as DEVICE_PUBLISH_NAME, and the name
// and its publisher's regions outlive the publisher until it is withdrawn.
// DEVICE_RELEASE_NAME lets go of what finding the name held (cell 1 unused).
inline constexpr uint32_t DEVICE_PUBLISH_KEPT_NAME = 18;
inline constexpr uint32_t DEVICE_RELEASE_NAME = 19;
inline constexpr uint32_t kNameRecordBytes = 64;
inline constexpr uint32_t NAME_DONE = 0;
inline constexpr uint32_t NAME_BAD = 1;             // empty, too long, or not printable
inline constexpr uint32_t NAME_TAKEN = 2;           // a running process holds it
inline constexpr uint32_t NAME_DIRECTORY_FULL = 3;
inline constexpr uint32_t NAME_NOT_YOUR_BLOCK = 4;  // the address is in no live region of the caller
inline constexpr uint32_t NAME_NOT_YOURS = 5;       // another running process holds it
inline constexpr uint32_t NAME_NOT_FOUND = 6;
inline constexpr uint32_t NAME_NO_ARENA = 7;        // the arena cannot be used

// DeviceRequest: the 8-byte input of every request.
inline constexpr uint32_t kDeviceRequestBytes = 8;
inline constexpr uint32_t kRequestParamsOffset = 0;  // u32: flat address of the ParamBlock
inline constexpr uint32_t kRequestOutputOffset = 4;  // u32: flat address of the output cell, or 0

// ParamBlock: two u32 cells.
inline constexpr uint32_t kParamBlockBytes = 8;
inline constexpr uint32_t kParamCell0Offset = 0;
inline constexpr uint32_t kParamCell1Offset = 4;

// The output cell of the requests that answer.
inline constexpr uint32_t kOutputCellBytes = 4;

struct DeviceRequest {
  uint32_t params;
  uint32_t output;
};

inline void EncodeDeviceRequest(uint8_t (&wire)[kDeviceRequestBytes], const DeviceRequest& request) {
  StoreU32(wire + kRequestParamsOffset, request.params);
  StoreU32(wire + kRequestOutputOffset, request.output);
}

inline DeviceRequest DecodeDeviceRequest(const void* wire) {
  const auto* bytes = static_cast<const uint8_t*>(wire);
  return DeviceRequest{LoadU32(bytes + kRequestParamsOffset), LoadU32(bytes + kRequestOutputOffset)};
}

}  // namespace zavozi95
