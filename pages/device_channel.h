// One request to the page-provider device, and the four operations built on it.
#pragma once

#include <cstdint>

#include "pages/device_protocol.h"

namespace zavozi95 {

// Opens the device, sends one request {params, output}, closes the device.
// Answers the device's result (non-zero = success); 0 without a request when
// the device cannot be opened.
int32_t DeviceCall(uint32_t code, uint32_t params, uint32_t output, uint32_t output_size);

// Each refuses at once (0, no request) when a required argument is 0 or no
// parameter block can be had.
uint32_t ReservePages(uint32_t pages);           // the region, recorded in the registry; 0 on failure
int32_t CommitPages(uint32_t region, uint32_t pages);
int32_t FreePages(uint32_t region);              // success empties the region's registry entry
uint32_t CreateAlias(uint32_t region, uint32_t bytes);  // the output cell: selector in the low 16 bits

// The first byte of this process's live region that holds `address`; 0 when
// no such region exists.
uint32_t RegionHolding(uint32_t address);
// One request to the device's name directory (DEVICE_PUBLISH_NAME, _PUBLISH_KEPT_, _FIND_, _RELEASE_,
// _WITHDRAW_) for a name that is not null: the device's answer, or
// NAME_NO_ARENA when the device could not be asked.
uint32_t SendNameRequest(uint32_t code, const char* name, uint32_t address);

// DEVICE_KEEP_REGION: the region's page count, 0 when the device refuses.
uint32_t KeepRegionForReuse(uint32_t region, uint32_t max_pages);
// DEVICE_REUSE_REGION: true with the far base (first selector in the high
// 16 bits, 0 when it has none) when the kept region is still as it was.
bool ReuseKeptRegion(uint32_t region, uint32_t pages, uint32_t* far_base);

// The far base of this process's region that starts at `region`: its first
// selector in the high 16 bits; 0 when it has none or is no such region.
uint32_t FarBaseOfRegion(uint32_t region);
// The same, once the region's selectors are in this process's descriptor
// table (QUERY_REGION_INSTALL), so that they can be loaded into a segment
// register.
uint32_t InstallRegionSelectors(uint32_t region);
// DEVICE_INSTALL_SELECTORS: how many of the arena's live selectors are in
// this process's descriptor table now; 0 where none or no such table.
int32_t InstallAllSelectors();

// DEVICE_OWNER_TOKEN: this process's owner token; 0 when it cannot be had.
uint32_t OwnerTokenOfThisProcess();
// DEVICE_OWNER_RUNNING: whether the process a token names still runs. When
// the device cannot be asked the answer is yes: a lock is never taken from
// a holder on a guess.
bool OwnerTokenStillRunning(uint32_t token);

}  // namespace zavozi95
