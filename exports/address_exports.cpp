// The exports that answer what an address is: its handle and its heap.
#include "frame/export_prologue.h"
#include "channels/address_queries.h"
#include "zavozi95.h"

using namespace zavozi95;

extern "C" uint32_t ZORGetHandle(int32_t kind, ZORFlat address) {
  const ExportScope scope(ZOR_OP_HANDLE);
  if (scope.refused()) return 0;
  return ServeGetHandle(kind, address);
}

extern "C" int32_t ZORFindHeap(int32_t any, ZORFlat address) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeFindHeap(any, address);
}
