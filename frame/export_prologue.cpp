/*
 * Takes the export lock before attaching and gives it back when the scope ends, so an export's
 * whole body runs under the lock.
 */
#include "frame/export_prologue.h"

#include "frame/engine_state.h"
#include "frame/library_entry.h"
#include "frame/options.h"
#include "platform/export_lock.h"

namespace zavozi95 {

ExportScope::ExportScope() {
  AcquireExportLock();
  AttachOnExportEntry();
}

ExportScope::ExportScope(uint32_t operation) : ExportScope() {
  BeginOperation(operation);
  RefreshStampIfCounting();
}

ExportScope::~ExportScope() { ReleaseExportLock(); }

}  // namespace zavozi95
