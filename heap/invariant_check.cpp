#include "heap/invariant_check.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frame/exit_check.h"
#include "heap/segment_index.h"
#include "heap/structure_check.h"

namespace zavozi95 {

namespace {

struct NotedSegment {
  uint32_t descriptor;
  bool sound_before;  // it passed the check before the export first wrote it
};

struct WrittenSegments {
  std::vector<NotedSegment> segments;
  std::vector<bool> noted = std::vector<bool>(65536);  // by the low 16 bits, unique in the root segment
};

WrittenSegments& Written() {
  static WrittenSegments written;
  return written;
}

// A segment this process holds, whose descriptor's base, size and slot
// count still read as it was made (its count of used blocks is for the
// check to judge).
const KnownSegment* HeldSegment(uint32_t d) {
  const KnownSegment* known = KnownSegmentOf(d);
  if (known == nullptr || DescBase(d) != known->base || UnitsToBytes(DescSizeUnits(d)) != known->bytes ||
      DescSlotCount(d) != known->slot_count) {
    return nullptr;
  }
  return known;
}

void CheckWrittenSegments() {
  WrittenSegments& w = Written();
  for (const NotedSegment& s : w.segments) {
    w.noted[s.descriptor & 0xFFFF] = false;
    // Only what the export broke is its fault: a segment broken before (a
    // stray write of another process or of the host, damage a test made, a
    // segment not laid out yet) is left to the engine's own checks, and one
    // given back during the call is no segment.
    const KnownSegment* known = HeldSegment(s.descriptor);
    if (!s.sound_before || known == nullptr) continue;
    const SegmentCheck c = CheckSegment(s.descriptor);
    if (!c.ok) {
      std::fprintf(stderr, "zavozi95: an export left the segment of descriptor 0x%08x (heap %d) broken: %s\n",
                   static_cast<unsigned>(s.descriptor), static_cast<int>(known->heap), c.problem.c_str());
      std::abort();
    }
  }
  w.segments.clear();
}

}  // namespace

void NoteSegmentWritten(uint32_t descriptor) {
  ExportExitCheck& exit = ExitCheck();
  // Engine routines driven directly (by tests) are no export: only what an
  // export writes is checked as it leaves.
  if (exit.depth == 0 || !exit.checking) return;
  if (exit.check == nullptr) exit.check = CheckWrittenSegments;
  WrittenSegments& w = Written();
  if (w.noted[descriptor & 0xFFFF]) return;
  w.noted[descriptor & 0xFFFF] = true;
  w.segments.push_back({descriptor, HeldSegment(descriptor) != nullptr && CheckSegment(descriptor).ok});
}

}  // namespace zavozi95
