// The exports that set up how the library reports: handlers, message
// modules, options, the version and the last error.
#include "frame/export_prologue.h"
#include "frame/error_report.h"
#include "frame/message_texts.h"
#include "frame/options.h"
#include "zavozi95.h"

using namespace zavozi95;

// Passes each call on to a Serve function that does the work. An ExportScope is built first and
// lives until the result has been computed, so the Serve call runs wholly inside it. When the
// scope refuses, nothing is served and the caller gets 0, or null where a module is returned.
extern "C" int32_t ZORSetHandler(int32_t kind, int32_t count, const ZORHandler* cell) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeSetHandler(kind, count, cell);
}

extern "C" ZORModule ZORSetMessageInstance(int32_t save_as_default, ZORModule instance) {
  const ExportScope scope;
  if (scope.refused()) return nullptr;
  return ServeSetMessageInstance(save_as_default, instance);
}

extern "C" int32_t ZORSetMessageByName(int32_t flag) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeSetMessageByName(flag);
}

extern "C" int32_t ZORSetMessageModule(const char* name) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeSetMessageModule(name);
}

extern "C" int32_t ZORVersion(void) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeVersion();
}

extern "C" int32_t ZORSetOption(int32_t code, int32_t value) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeSetOption(code, value);
}

extern "C" int32_t ZORGetLastError(ZORLastError* record) {
  // Built without an operation code, so that asking does not overwrite the operation and error
  // being asked about.
  const ExportScope scope;
  if (scope.refused()) return 0;
  return ServeGetLastError(record);
}
