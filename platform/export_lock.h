// The one lock of a process around every export.
//
// Calls of the exports are serialised per process: every export holds this
// lock for its whole run, and an export that calls exports (reallocation,
// destruction, the release of an emptied segment, the histogram query, a
// handler that calls back) takes it again without waiting.
//
// Lock order, everywhere in the library (a lock is only ever taken while
// holding the ones before it, never the other way round):
//   1. this export lock;
//   2. the page provider's per-process state lock (pagelode/arena.cpp);
//   3. the arena's shared robust lock (pagelode/arena.cpp);
//   4. the page provider's notice lock, around the cause it keeps for the
//      library to report (pagelode/arena.cpp), which a failing request
//      writes while it holds 3;
// the low heap's lock (platform/low_heap.cpp) is a leaf: nothing is taken
// while it is held. The fork handlers take 1, 2, 4 and the leaf in this
// order; 3 belongs to whichever thread holds it and is never taken there.
//
// While only one thread has ever called an export, no mutex is taken: that
// thread marks itself inside and checks that no second thread has arrived.
// The first call of a second thread switches the process to the mutex for
// good: it takes the mutex, announces the switch, makes the announcement
// visible to the first thread with a process-wide barrier, and waits until
// the first thread has left the export it may be in.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Takes the lock for the calling thread (again, without waiting, when the
// thread holds it already).
void AcquireExportLock();
// Takes the lock only if that needs no wait; answers whether it did.
bool TryAcquireExportLock();
// Gives back one acquisition.
void ReleaseExportLock();

// How many acquisitions the calling thread holds (0 outside every export).
uint32_t ExportLockDepth();

// The fork handlers: before fork the forking thread takes the lock so that
// no other thread is inside an export; the parent gives it back; the child
// gets a lock nobody holds and starts with no caller, as at load.
void HoldExportLockForFork();
void ReleaseExportLockInParent();
void ResetExportLockInChild();

// Made once when the library loads: the process-wide barrier the switch
// to the mutex uses, where the kernel offers one.
void PrepareExportLock();

// Off: the exports take no lock at all (benchmarks and the comparison of a
// run with and without it; only a process with one calling thread may turn
// it off). Change it only while no export runs.
void SetExportLockEnabled(bool enabled);

// Whether a second thread has ever called an export in this process.
bool ExportLockIsShared();

}  // namespace zavozi95
