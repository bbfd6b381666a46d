// Switches for the process-private indexes and caches that make the engine
// faster without changing any result: which address a request gets, every
// byte written into a segment or the root segment, every result and error
// code come out the same with a switch on or off. Each one can be turned off
// so that the straightforward code stays there to compare against.
//
// block_record, among them, is a check rather than a speed-up: on a sound
// heap it changes nothing either (the differential test turns it off with
// the others), off it shows what the check costs, and the damage tests need
// it on.
//
// Every switch is declared once, in ZAVOZI95_SPEED_SWITCHES below: its name,
// the switch it needs (`always` when none) and one line of what it does.
// The struct, its defaults, the parsing of ZOR_TEST_SPEEDUPS_OFF, the list
// the differential test walks and the list the switch benchmark measures
// all come from that one table, so a new switch cannot be left out of any.
//
// A switch whose prerequisite is off acts off: Switches() answers with the
// prerequisites applied, in table order (a prerequisite is declared above
// the switches that need it, so one pass settles chains of them).
//
// The library always runs with every switch on. The test library reads
// ZOR_TEST_SPEEDUPS_OFF once, at first use: names separated by commas, each
// of which is turned off: a switch's name, "speedups" (every speed-up, the
// checks left on) or "all" (every switch); a name that is no
// switch stops the process, so that a misspelt name never passes for a run
// with that switch off.
#pragma once

namespace zavozi95 {

// X(name, needs, speedup or check, what it does)
#define ZAVOZI95_SPEED_SWITCHES(X)                                                                                     \
  X(free_bound, always, speedup,                                                                                       \
    "an upper bound, kept per segment, of the largest block its index reaches, lowered by a search that found "        \
    "nothing; the search reads and checks every segment's slot and heads all the same, so it passes none over by it")  \
  X(chain_tree, free_bound, speedup,                                                                                   \
    "a tree over each heap's chain of the segments' bounds, kept as segments join and leave (the search walks the "    \
    "chain)")                                                                                                          \
  X(segment_index, always, speedup,                                                                                    \
    "SegmentOfPointer looks the address up in a table by page instead of walking the chains")                          \
  X(one_walk_coalesce, always, speedup,                                                                                \
    "coalescing reads a segment once, then writes the merged sizes and lays the index out directly; anything out of "  \
    "the ordinary goes, untouched, to the validation, merge and rebuild walks")                                        \
  X(side_by_side_reads, always, speedup,                                                                               \
    "coalescing first reads the headers of several unsettled segments side by side, so their cache misses overlap")    \
  X(boundary_record, one_walk_coalesce, speedup,                                                                       \
    "coalescing keeps each segment's block headers as its walk left them and issues their loads ahead next time")      \
  X(lean_layout, always, speedup,                                                                                      \
    "laying a segment's index out searches the slot copy only for a head that can take a slot and orders the free "    \
    "blocks by counting sizes a byte at a time (the same order: no two keys are equal)")                               \
  X(region_recycling, always, speedup,                                                                                 \
    "a region given up is kept a short while and handed out again, zeroed, for a request of the same size, instead "   \
    "of a round trip of reserve, commit and alias (a new segment may then get another address)")                       \
  X(reach_zeroing, region_recycling, speedup,                                                                          \
    "a kept segment region taken again for a segment is zeroed only up to the farthest byte the engine wrote in it")   \
  X(private_region_keeping, region_recycling, speedup,                                                                 \
    "keeping a region and taking it back are this process's own bookkeeping, without a device request, while it has "  \
    "published no name")                                                                                               \
  X(coarse_idle_clock, region_recycling, speedup,                                                                      \
    "the idle check of kept regions reads the coarse monotonic clock (a tick of milliseconds against a second)")       \
  X(lazy_descriptors, always, speedup,                                                                                 \
    "a region's selectors go into the descriptor table when a far pointer into it is asked for, not with every "       \
    "region: the kernel copies the whole table on each change")                                                        \
  X(inline_prologue, always, speedup,                                                                                  \
    "the export prologue skips the attach step once the calling thread has attached (one thread-local flag)")          \
  X(block_record, always, check,                                                                                       \
    "each segment's record keeps where every block begins, whether it is used and "                                    \
    "how many are, and the shared bytes are compared with it before they decide a write, a walk, a release or a "      \
    "hand-out; off, the map and count are neither kept nor consulted, so their upkeep can be measured")              \
  X(verified_blocks, block_record, speedup,                                                                            \
    "each segment's record remembers the free blocks a link check last found sound and answers a check of the same "   \
    "block and size from that while the blocks around it are unchanged, instead of reading the map's words again")

struct SpeedSwitches {
#define ZAVOZI95_SWITCH_FIELD(name, needs, kind, what) bool name;
  ZAVOZI95_SPEED_SWITCHES(ZAVOZI95_SWITCH_FIELD)
#undef ZAVOZI95_SWITCH_FIELD
  // The prerequisite of a switch that needs none.
  static constexpr bool always = true;
};

// A speed-up changes no result at all; a check changes none on a sound heap
// (off, damage it would have caught may be met later or otherwise).
enum class SpeedSwitchKind { speedup, check };

// One entry of the table, for the lists that walk every switch.
struct SpeedSwitchEntry {
  const char* name;
  const char* needs;  // "always" when it needs none
  SpeedSwitchKind kind;
  const char* what;
  bool SpeedSwitches::*field;
};

inline constexpr SpeedSwitchEntry kSpeedSwitchTable[] = {
#define ZAVOZI95_SWITCH_ENTRY(name, needs, kind, what) \
  {#name, #needs, SpeedSwitchKind::kind, what, &SpeedSwitches::name},
    ZAVOZI95_SPEED_SWITCHES(ZAVOZI95_SWITCH_ENTRY)
#undef ZAVOZI95_SWITCH_ENTRY
};
inline constexpr int kSpeedSwitchCount = static_cast<int>(sizeof(kSpeedSwitchTable) / sizeof(kSpeedSwitchTable[0]));

namespace speed_switch_order {
enum : int {
  always = -1,
#define ZAVOZI95_SWITCH_INDEX(name, needs, kind, what) name,
  ZAVOZI95_SPEED_SWITCHES(ZAVOZI95_SWITCH_INDEX)
#undef ZAVOZI95_SWITCH_INDEX
};
// A prerequisite stands above the switches that need it.
#define ZAVOZI95_SWITCH_ORDER(name, needs, kind, what) static_assert(needs < name, #name " is declared above " #needs);
ZAVOZI95_SPEED_SWITCHES(ZAVOZI95_SWITCH_ORDER)
#undef ZAVOZI95_SWITCH_ORDER
}  // namespace speed_switch_order

// Every switch set to `on`.
constexpr SpeedSwitches EverySwitch(bool on) {
  SpeedSwitches s{};
#define ZAVOZI95_SWITCH_SET(name, needs, kind, what) s.name = on;
  ZAVOZI95_SPEED_SWITCHES(ZAVOZI95_SWITCH_SET)
#undef ZAVOZI95_SWITCH_SET
  return s;
}

// The switches as they act: each one off whose prerequisite acts off.
constexpr SpeedSwitches WithPrerequisites(SpeedSwitches s) {
#define ZAVOZI95_SWITCH_NEED(name, needs, kind, what) s.name = s.name && s.needs;
  ZAVOZI95_SPEED_SWITCHES(ZAVOZI95_SWITCH_NEED)
#undef ZAVOZI95_SWITCH_NEED
  return s;
}

#if defined(ZAVOZI95_TEST_HOOKS)
// The switches as they act, prerequisites applied. Asked on every path of
// the engine, so it answers a settled copy, worked out again only when the
// switches asked for have changed.
const SpeedSwitches& Switches();
// The switches as asked for, which tests and benchmarks set for themselves.
SpeedSwitches& SwitchesForTest();
// Every switch on but those named in `off_list` (as ZOR_TEST_SPEEDUPS_OFF
// names them); false when a name is no switch.
bool SwitchesWithOff(const char* off_list, SpeedSwitches* switches);
#else
inline constexpr SpeedSwitches kSpeedSwitches = EverySwitch(true);
inline constexpr SpeedSwitches Switches() { return kSpeedSwitches; }
#endif

}  // namespace zavozi95
