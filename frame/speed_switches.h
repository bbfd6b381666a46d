// Switches for the process-private indexes and caches that make the engine
// faster without changing any result: which address a request gets, every
// byte written into a segment or the root segment, every result and error
// code come out the same with a switch on or off. Each one can be turned off
// so that the straightforward code stays there to compare against.
//
// The library always runs with every switch on (a build with
// -DZAVOZI95_SPEEDUPS_OFF runs with every one off). The test library reads
// ZOR_TEST_SPEEDUPS_OFF once, at first use: "all", or names separated by
// commas (the names below), each of which is turned off.
#pragma once

namespace zavozi95 {

struct SpeedSwitches {
  // An upper bound, kept per segment, of the largest block its index
  // reaches. The search no longer passes a segment over by it: the slot and
  // heads it would read there are read and checked all the same, so that
  // bytes written over since are met where the plain walk meets them. It is
  // kept (lowered by a search that found nothing) for the chain tree.
  bool free_bound;
  // A tree over each heap's chain of the segments' bounds, kept as segments
  // join and leave; the search walks the chain (see free_bound).
  bool chain_tree;
  // SegmentOfPointer looks the address up in a table by page
  // instead of walking the chains.
  bool segment_index;
  // Coalescing reads a segment once (validating and computing the merges)
  // and then writes the merged sizes and lays the index out directly,
  // instead of a validation walk, a merge scan and a rebuild walk that
  // inserts the free blocks one by one. Anything out of the ordinary hands
  // the segment, untouched, to those walks.
  bool one_walk_coalesce;
  // Coalescing first reads the headers of several unsettled segments side
  // by side, so that their cache misses overlap.
  bool side_by_side_reads;
  // A region given up is kept (a few, for a short while) and handed out
  // again for a request of the same size, zeroed, instead of a round trip
  // of reserve, commit and alias. The device's choice of region then
  // differs, as it may: a new segment can get another address.
  bool region_recycling;
  // A region's selectors go into this process's descriptor table when a far
  // pointer into it is asked for (ZORFlatToFar) or the process installs the
  // live selectors, instead of with every region: the kernel copies the
  // whole table on each change. Off, every region's are put there at once.
  bool lazy_descriptors;
  // The export prologue skips the attach step once the calling thread has
  // attached (one thread-local flag, read inline).
  bool inline_prologue;
  // Coalescing keeps a record of each segment's block headers as its walk
  // left them and, walking the segment again, issues the loads of the
  // recorded headers ahead (each one taken only where the size read before
  // it leads there), instead of reading them one after the other.
  bool boundary_record;
  // Laying a segment's index out, the search of the private slot copy runs
  // only for a head that can take a slot, and the free blocks are put in
  // order of size by counting sizes a byte at a time instead of by a
  // comparison sort (the same order: no two keys are equal).
  bool lean_layout;
  // A kept region that was a segment is zeroed, when it is taken again for a
  // segment, only up to the farthest byte the engine wrote or handed out in
  // it (its private reach), instead of every byte: past that mark it is
  // still as zero as the fresh pages it was made of.
  bool reach_zeroing;
  // Keeping a region the process gives up and taking it back are its own
  // bookkeeping, without a device request, while it has published no name:
  // neither changes a byte of the arena (the region is the owner's live
  // region throughout, and no name can lie in it), and what the device
  // would check is what the process itself recorded of the region.
  bool private_region_keeping;
  // The idle check of kept regions reads the system's coarse monotonic
  // clock (a tick of a few milliseconds against an idle spell of a second).
  bool coarse_idle_clock;
  // A safety check rather than a speed-up: the engine keeps, in each
  // segment's record, where every block begins, whether it is used, and how
  // many are, and compares the shared bytes with it before they decide a
  // write, a walk, a release or a hand-out. On a sound heap nothing changes;
  // off, the record's map and count are neither kept nor consulted, so that
  // what the upkeep costs can be measured and the results compared.
  bool block_record;
};

#if defined(ZAVOZI95_TEST_HOOKS)
const SpeedSwitches& Switches();
// Tests that script the device's every request set switches for themselves.
SpeedSwitches& SwitchesForTest();
#else
#if defined(ZAVOZI95_SPEEDUPS_OFF)
inline constexpr SpeedSwitches kSpeedSwitches{false, false, false, false, false, false, false, false, false, false, false, false, false, false};
#else
inline constexpr SpeedSwitches kSpeedSwitches{true, true, true, true, true, true, true, true, true, true, true, true, true, true};
#endif
inline const SpeedSwitches& Switches() { return kSpeedSwitches; }
#endif

}  // namespace zavozi95
