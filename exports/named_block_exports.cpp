// zorx_publish, zorx_publish_kept, zorx_find, zorx_release, zorx_withdraw: names for blocks, kept by the page
// provider in its arena, so that another process finds a block by name.
// They leave the engine's last operation and error alone: their answer is
// their result.
#include "frame/export_prologue.h"
#include "pages/device_channel.h"
#include "pages/device_protocol.h"
#include "zavozi95.h"

using namespace zavozi95;

static_assert(ZORX_DONE == NAME_DONE && ZORX_BAD_NAME == NAME_BAD && ZORX_NAME_TAKEN == NAME_TAKEN &&
                  ZORX_DIRECTORY_FULL == NAME_DIRECTORY_FULL && ZORX_NOT_YOUR_BLOCK == NAME_NOT_YOUR_BLOCK &&
                  ZORX_NOT_YOUR_NAME == NAME_NOT_YOURS && ZORX_NOT_FOUND == NAME_NOT_FOUND &&
                  ZORX_NO_ARENA == NAME_NO_ARENA,
              "the public results are the device's");
static_assert(ZORX_LONGEST_NAME + 1 == kNameRecordBytes, "a name and its terminator fill one record");

extern "C" int32_t zorx_publish(const char* name, ZORFlat address) {
  const ExportScope scope;
  if (scope.refused()) return ZORX_NO_ARENA;
  if (name == nullptr) return ZORX_BAD_NAME;
  return static_cast<int32_t>(SendNameRequest(DEVICE_PUBLISH_NAME, name, address));
}

extern "C" int32_t zorx_publish_kept(const char* name, ZORFlat address) {
  const ExportScope scope;
  if (name == nullptr) return ZORX_BAD_NAME;
  return static_cast<int32_t>(SendNameRequest(DEVICE_PUBLISH_KEPT_NAME, name, address));
}

extern "C" int32_t zorx_release(const char* name) {
  const ExportScope scope;
  if (name == nullptr) return ZORX_BAD_NAME;
  return static_cast<int32_t>(SendNameRequest(DEVICE_RELEASE_NAME, name, 0));
}

extern "C" ZORFlat zorx_find(const char* name) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  if (name == nullptr) return 0;
  const uint32_t answer = SendNameRequest(DEVICE_FIND_NAME, name, 0);
  return answer >= kPageBytes ? answer : 0;  // a result code otherwise; no block lies that low
}

extern "C" int32_t zorx_withdraw(const char* name) {
  const ExportScope scope;
  if (scope.refused()) return ZORX_NO_ARENA;
  if (name == nullptr) return ZORX_BAD_NAME;
  return static_cast<int32_t>(SendNameRequest(DEVICE_WITHDRAW_NAME, name, 0));
}
