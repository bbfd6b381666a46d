// The export lock on Windows: one critical section, re-entrant by itself.
// Taking a free critical section is a single interlocked operation in user
// space, so the single-caller path of the POSIX build (no mutex while one
// thread calls) buys nothing here and is left out.
#include "platform/export_lock.h"

#include <atomic>

#include "platform/win32/windows_api.h"

namespace zavozi95 {

namespace {

CRITICAL_SECTION g_lock;
std::atomic<bool> g_lock_made{false};
bool g_enabled = true;
// The thread that holds the lock and how often; written only by the holder.
std::atomic<DWORD> g_holder{0};
uint32_t g_depth = 0;
std::atomic<DWORD> g_first_caller{0};
std::atomic<bool> g_shared{false};

void NoteCaller(DWORD self) {
  DWORD none = 0;
  if (!g_first_caller.compare_exchange_strong(none, self) && none != self) g_shared.store(true);
}

void Entered(DWORD self) {
  g_holder.store(self, std::memory_order_relaxed);
  g_depth += 1;
}

}  // namespace

void PrepareExportLock() {
  if (!g_lock_made.exchange(true)) InitializeCriticalSection(&g_lock);
}

void AcquireExportLock() {
  const DWORD self = GetCurrentThreadId();
  NoteCaller(self);
  if (!g_enabled) {
    Entered(self);
    return;
  }
  EnterCriticalSection(&g_lock);
  Entered(self);
}

bool TryAcquireExportLock() {
  const DWORD self = GetCurrentThreadId();
  if (!g_enabled) {
    Entered(self);
    return true;
  }
  if (!TryEnterCriticalSection(&g_lock)) return false;
  Entered(self);
  return true;
}

void ReleaseExportLock() {
  if (g_depth == 0) return;
  g_depth -= 1;
  if (g_depth == 0) g_holder.store(0, std::memory_order_relaxed);
  if (g_enabled) LeaveCriticalSection(&g_lock);
}

uint32_t ExportLockDepth() {
  return g_holder.load(std::memory_order_relaxed) == GetCurrentThreadId() ? g_depth : 0;
}

// Windows has no fork.
void HoldExportLockForFork() {}
void ReleaseExportLockInParent() {}
void ResetExportLockInChild() {}

void SetExportLockEnabled(bool enabled) { g_enabled = enabled; }

bool ExportLockIsShared() { return g_shared.load(); }

}  // namespace zavozi95
