#include "pages/device_channel.h"

#include <cstdint>

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "platform/device_io.h"
#include "platform/global_memory.h"

namespace zavozi95 {

namespace {

// A parameter block taken for one request and given back after it. On a
// 64-bit process a stack cell has no flat address, so the output cell of a
// request that answers is taken from the same low memory.
class ParameterBlock {
 public:
  explicit ParameterBlock(bool with_output) {
    params_ = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, kParamBlockBytes);
    if (params_ == 0) return;
    GlobalLock(params_);
    GlobalFix(params_);
    for (uint32_t i = 0; i < kParamBlockBytes; ++i) static_cast<uint8_t*>(FlatToPointer(params_))[i] = 0;
    if (with_output) output_ = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, kOutputCellBytes);
    ok_ = !with_output || output_ != 0;
  }
  ParameterBlock(const ParameterBlock&) = delete;
  ParameterBlock& operator=(const ParameterBlock&) = delete;
  ~ParameterBlock() {
    if (output_ != 0) GlobalFree(output_);
    if (params_ == 0) return;
    GlobalUnfix(params_);
    GlobalUnlock(params_);
    GlobalFree(params_);
  }

  bool ok() const { return ok_; }
  uint32_t params() const { return params_; }
  uint32_t output() const { return output_; }

  void SetCells(uint32_t cell0, uint32_t cell1) {
    StoreU32(FlatToPointer(params_ + kParamCell0Offset), cell0);
    StoreU32(FlatToPointer(params_ + kParamCell1Offset), cell1);
    if (output_ != 0) StoreU32(FlatToPointer(output_), 0);
  }
  uint32_t OutputValue() const { return LoadU32(FlatToPointer(output_)); }

 private:
  uint32_t params_ = 0;
  uint32_t output_ = 0;
  bool ok_ = false;
};

}  // namespace

int32_t DeviceCall(uint32_t code, uint32_t params, uint32_t output, uint32_t output_size) {
  SetLastError(0);
  const DeviceHandle device =
      CreateFileA(kPageProviderPath, 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 0;
  uint8_t request[kDeviceRequestBytes];
  EncodeDeviceRequest(request, DeviceRequest{params, output});
  const int32_t result = DeviceIoControl(device, code, request, kDeviceRequestBytes,
                                         output != 0 ? FlatToPointer(output) : nullptr, output_size,
                                         nullptr, nullptr);
  CloseHandle(device);
  // A request the device could not serve may have met damage or a lock held
  // too long: its cause is told here, even where the caller reports nothing.
  // So is damage the device put right on the way.
  if (result == 0 || SharedMemoryRepairToTell()) TellDeviceCause();
  return result;
}

uint32_t ReservePages(uint32_t pages) {
  if (pages == 0) return 0;
  ParameterBlock cells(true);
  if (!cells.ok()) return 0;
  cells.SetCells(0, pages);
  const int32_t result = DeviceCall(DEVICE_RESERVE_PAGES, cells.params(), cells.output(), kOutputCellBytes);
  const uint32_t region = result != 0 ? cells.OutputValue() : 0;
  if (region != 0) RecordRegion(region, pages);
  return region;
}

int32_t FreePages(uint32_t region) {
  if (region == 0) return 0;
  ParameterBlock cells(false);
  if (!cells.ok()) return 0;
  cells.SetCells(region, 0);
  const int32_t result = DeviceCall(DEVICE_FREE_PAGES, cells.params(), 0, 0);
  if (result != 0) ForgetRegion(region);
  return result;
}

int32_t CommitPages(uint32_t region, uint32_t pages) {
  if (region == 0 || pages == 0) return 0;
  ParameterBlock cells(false);
  if (!cells.ok()) return 0;
  cells.SetCells(region, pages);
  return DeviceCall(DEVICE_COMMIT_PAGES, cells.params(), 0, 0);
}

uint32_t CreateAlias(uint32_t region, uint32_t bytes) {
  if (region == 0 || bytes == 0) return 0;
  ParameterBlock cells(true);
  if (!cells.ok()) return 0;
  cells.SetCells(region, bytes);
  // The answer is whatever the device left in the cell, whatever it returned.
  DeviceCall(DEVICE_CREATE_ALIAS, cells.params(), cells.output(), kOutputCellBytes);
  return cells.OutputValue();
}

}  // namespace zavozi95

namespace zavozi95 {

namespace {
uint32_t QueryRegion(uint32_t address, uint32_t question) {
  if (address == 0) return 0;
  ParameterBlock cells(true);
  if (!cells.ok()) return 0;
  cells.SetCells(address, question);
  if (DeviceCall(DEVICE_QUERY_REGION, cells.params(), cells.output(), kOutputCellBytes) == 0) return 0;
  return cells.OutputValue();
}
}  // namespace

// A region this process keeps for reuse is still its own to the device,
// but no longer holds anything the callers may name.
uint32_t RegionHolding(uint32_t address) {
  if (KeptRegionHolding(address) != 0) return 0;
  return QueryRegion(address, QUERY_REGION_START);
}

uint32_t SendNameRequest(uint32_t code, const char* name, uint32_t address) {
  const bool publish = code == DEVICE_PUBLISH_NAME || code == DEVICE_PUBLISH_KEPT_NAME;
  if (publish && KeptRegionHolding(address) != 0) return NAME_NOT_YOUR_BLOCK;
  ParameterBlock cells(true);
  const uint32_t record = cells.ok() ? GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, kNameRecordBytes) : 0;
  if (record == 0) return NAME_NO_ARENA;
  // A name of 64 bytes or more arrives without its terminator, which the
  // device refuses as too long.
  auto* bytes = static_cast<uint8_t*>(FlatToPointer(record));
  for (uint32_t i = 0; i < kNameRecordBytes; ++i) bytes[i] = 0;
  for (uint32_t i = 0; i < kNameRecordBytes && name[i] != '\0'; ++i) bytes[i] = static_cast<uint8_t>(name[i]);
  cells.SetCells(record, address);
  const int32_t result = DeviceCall(code, cells.params(), cells.output(), kOutputCellBytes);
  GlobalFree(record);
  const uint32_t answer = result != 0 ? cells.OutputValue() : NAME_NO_ARENA;
  if (publish && answer == NAME_DONE) Engine().region_registry.names_published = 1;
  return answer;
}

uint32_t KeepRegionForReuse(uint32_t region, uint32_t max_pages) {
  if (region == 0) return 0;
  ParameterBlock cells(true);
  if (!cells.ok()) return 0;
  cells.SetCells(region, max_pages);
  if (DeviceCall(DEVICE_KEEP_REGION, cells.params(), cells.output(), kOutputCellBytes) == 0) return 0;
  return cells.OutputValue();
}

bool ReuseKeptRegion(uint32_t region, uint32_t pages, uint32_t* far_base) {
  ParameterBlock cells(true);
  if (!cells.ok()) return false;
  cells.SetCells(region, pages);
  if (DeviceCall(DEVICE_REUSE_REGION, cells.params(), cells.output(), kOutputCellBytes) == 0) return false;
  *far_base = (cells.OutputValue() & 0xFFFF) << 16;
  return true;
}

uint32_t InstallRegionSelectors(uint32_t region) {
  if (KeptRegionHolding(region) != 0) return 0;
  return (QueryRegion(region, QUERY_REGION_INSTALL) & 0xFFFF) << 16;
}

int32_t InstallAllSelectors() {
  ParameterBlock cells(true);
  if (!cells.ok()) return 0;
  cells.SetCells(0, 0);
  if (DeviceCall(DEVICE_INSTALL_SELECTORS, cells.params(), cells.output(), kOutputCellBytes) == 0) return 0;
  const uint32_t count = cells.OutputValue();
  if (count == kSelectorsHeldByHostAnswer) return ZORX_SELECTORS_HELD_BY_HOST;
  return count <= INT32_MAX ? static_cast<int32_t>(count) : 0;
}

uint32_t FarBaseOfRegion(uint32_t region) {
  if (KeptRegionHolding(region) != 0) return 0;
  return (QueryRegion(region, QUERY_REGION_ALIAS) & 0xFFFF) << 16; }

uint32_t OwnerTokenOfThisProcess() {
  ParameterBlock cells(true);
  if (!cells.ok()) return 0;
  cells.SetCells(0, 0);
  return DeviceCall(DEVICE_OWNER_TOKEN, cells.params(), cells.output(), kOutputCellBytes) != 0 ? cells.OutputValue()
                                                                                              : 0;
}

bool OwnerTokenStillRunning(uint32_t token) {
  ParameterBlock cells(true);
  if (!cells.ok()) return true;
  cells.SetCells(token, 0);
  if (DeviceCall(DEVICE_OWNER_RUNNING, cells.params(), cells.output(), kOutputCellBytes) == 0) return true;
  return cells.OutputValue() != 0;
}

}  // namespace zavozi95
