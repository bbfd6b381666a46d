// The exports that look at heaps: queries, the segment services and the
// conversion between flat and far pointers.
#include "frame/export_prologue.h"
#include "diagnostics/query.h"
#include "diagnostics/segment_services.h"
#include "zavozi95.h"

using namespace zavozi95;

extern "C" ZORSegmentHandle ZORNextSegment(int32_t heap, int32_t restart) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeNextSegment(heap, restart);
}

extern "C" int32_t ZORGetSegmentInfo(ZORSegmentHandle handle, ZORSegmentInfo* out) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeGetSegmentInfo(handle, out);
}

extern "C" int32_t ZORLockSegment(ZORSegmentHandle handle) {
  const ExportScope scope;
  if (scope.refused()) return -1;
  return ServeLockSegment(handle);
}

extern "C" int32_t ZORUnlockSegment(ZORSegmentHandle handle) {
  const ExportScope scope;
  if (scope.refused()) return -1;
  return ServeUnlockSegment(handle);
}

extern "C" int32_t ZORGetSegmentLock(ZORSegmentHandle handle) {
  const ExportScope scope;
  if (scope.refused()) return -1;
  return ServeGetSegmentLock(handle);
}

extern "C" int32_t ZORResetSegment(ZORSegmentHandle handle) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeResetSegment(handle);
}

extern "C" ZORFar ZORFlatToFar(int32_t heap, ZORFlat address) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeFlatToFar(heap, address);
}

extern "C" ZORFlat ZORFarToFlat(int32_t heap, ZORFar far_pointer) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeFarToFlat(heap, far_pointer);
}

extern "C" int32_t ZORQuery(int32_t heap, uint32_t code, void* out) {
  const ExportScope scope(ZOR_OP_QUERY);
  if (scope.refused()) return 0;
  return ServeQuery(heap, code, out);
}
