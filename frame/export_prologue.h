// The prologue every export opens first and holds for its whole run.
//
// It takes the export lock of the process (platform/export_lock.h), again
// without waiting for an export that calls exports; attaches the process and
// the calling thread on the first call (frame/library_entry.h); and, for an
// export with an operation code, writes the code, clears the last error and
// refreshes the stamp while statistics are on. The exports (exports/) open
// it; nothing below them does.
#pragma once

#include <cstdint>

namespace zavozi95 {

class [[nodiscard]] ExportScope {
 public:
  ExportScope();
  explicit ExportScope(uint32_t operation);
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;
};

}  // namespace zavozi95
