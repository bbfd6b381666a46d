// zor arena, zor reclaim, zor inspect: the page provider's state, read from
// the arena as the device keeps it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "heap/format.h"
#include "pagelode/device.h"
#include "pagelode/arena_layout.h"
#include "pagelode/settings.h"
#include "platform/address.h"
#include "zor_common.h"

namespace zortool {

namespace {

using zavozi95::pagelode::ArenaView;
using zavozi95::pagelode::RegionView;

// Carries out the commands that report on the arena, give back what ended processes left, and
// remove it. Arena, Reclaim, Names and Inspect start with OpenView, which fills an ArenaView and
// the arena's name. It has already printed any failure, so they only return the exit status, but
// they still have to report a missing arena themselves. Remove reads the settings on its own and
// goes through OpenView only when not forced. Inspect goes deepest: it picks one region from the
// view, and SegmentBlocks then reads block headers directly from that region's memory.
constexpr uint32_t kPage = 4096;

// With kYes the view is filled; with kNoArena nothing has been printed yet and the caller must do
// it; with kFailed the message is already out, and a second JSON document must not follow.
enum class Opened { kYes, kNoArena, kFailed };

// The arena as it stands; these commands never make one. A failure (bad
// settings, an arena that cannot be used, a lock that could not be taken)
// is told once, here: on standard error, or as the JSON document itself
// with --json, so that a script always reads one document.
Opened OpenView(ArenaView* view, std::string* name, bool json) {
  zavozi95::pagelode::ArenaSettings settings;
  std::string why;
  // The arena's name comes from the settings, so they are read first. When that fails, *name stays
  // as it was and the document gives null for both "arena" and "exists", since nothing was looked
  // up.
  if (!zavozi95::pagelode::ReadArenaSettings(&settings, &why)) {
    if (json) {
      printf("{\"arena\": null, \"exists\": null, \"error\": %s}\n", JsonString(why).c_str());
    } else {
      fprintf(stderr, "zor: %s\n", Shown(why).c_str());
    }
    return Opened::kFailed;
  }
  *name = settings.name;
  if (zavozi95::pagelode::DescribeArena(view)) return Opened::kYes;
  // A false DescribeArena covers two cases, and only the failure text tells them apart: empty
  // means there is simply no arena, anything else is the cause to report.
  const std::string failure = zavozi95::pagelode::DeviceFailure();
  if (failure.empty()) return Opened::kNoArena;
  TellFailure(*name, failure, json);
  return Opened::kFailed;
}

// With --json: the arena and that it does not exist, and whatever else the
// command's document holds when there is nothing (`rest`, which starts with
// a comma when not empty).
int TellNoArena(const std::string& name, bool json, const char* rest = "") {
  if (json) {
    // `rest` goes in unescaped just before the closing brace, so it must already be valid JSON
    // members. Reclaim's call, for example, ends the document with "exists": false, "regions": 0,
    // "pages": 0, "names": 0}.
    printf("{\"arena\": %s, \"exists\": false%s}\n", JsonString(name).c_str(), rest);
  } else {
    printf("there is no arena %s yet: the first program that needs one makes it\n", Shown(name).c_str());
  }
  // An exit status of its own lets a script tell a missing arena from a failed command.
  return kExitNoArena;
}

// Pads to eight digits so that addresses line up in the tables: 4096 becomes 0x00001000. The ten
// characters and the terminator fit in the buffer.
std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Sums over the regions of one owner slot. An entry is created with these defaults when the slot
// is first met and is filled in at once from that region.
struct OwnerTotals {
  int pid = 0;
  uint32_t regions = 0;
  uint32_t pages = 0;
  bool alive = false;
  const char* state = "ended";
};

// What keeps a region: its running owner, or once it ended, a process that
// found one of its names (held) or a kept name (kept); "ended": the next
// reclamation gives it back.
const char* RegionState(const RegionView& r) {
  // The order of the tests is the order of precedence: a running owner hides the other two flags,
  // and a region both kept and held reads "kept". The JSON output of Arena prints the flags
  // separately, so nothing is lost there.
  if (r.owner_alive) return "running";
  if (r.kept) return "kept";
  return r.held ? "held" : "ended";
}

}  // namespace

// Prints the regions and the per-owner sums from one view. An object whose size no longer matches
// still gets its listing where there is one, but the exit status is then a failure.
int Arena(bool json) {
  ArenaView v;
  std::string name;
  const Opened opened = OpenView(&v, &name, json);
  if (opened == Opened::kFailed) return kExitFailure;
  if (opened == Opened::kNoArena) return TellNoArena(name, json);
  // Totals per owner slot: two processes of different PID namespaces may
  // show the same pid.
  std::map<uint32_t, OwnerTotals> owners;
  for (const RegionView& r : v.regions) {
    OwnerTotals& o = owners[r.owner_slot];
    // The counts add up over the slot's regions, while pid, alive and state are overwritten each
    // time, so the last region in list order decides them.
    o.pid = r.owner.pid;
    o.regions += 1;
    o.pages += r.pages;
    o.alive = r.owner_alive;
    o.state = RegionState(r);
  }
  // The pages before the first data page hold no regions and are left out: with 1000 pages and a
  // first data page of 10, 990 are reported.
  const uint32_t data_pages = v.page_count - v.first_data_page;
  // A peer cut or grew the object: no request is served, and what lies past
  // a shrunk end faults in every process that touches it.
  const bool resized = v.object_bytes != v.size;
  // In text form the warning may come before the normal listing, which still follows unless the
  // view has no pages to describe.
  if (resized && !json) {
    printf("arena %s: its object is %llu bytes where it was made with %u (cut or grown by ftruncate): no request "
           "is served; end the processes that use it and remove it\n",
           Shown(name).c_str(), static_cast<unsigned long long>(v.object_bytes), v.size);
    if (v.page_count == 0) return kExitFailure;
  }
  // A JSON reader expects a single document, so there is no warning ahead of it; with no pages to
  // describe, this short form replaces the full one.
  if (resized && json && v.page_count == 0) {
    printf("{\"arena\": %s, \"exists\": true, \"size\": %u, \"object_bytes\": %llu}\n", JsonString(name).c_str(),
           v.size, static_cast<unsigned long long>(v.object_bytes));
    return kExitFailure;
  }
  if (json) {
    printf("{\"arena\": %s, \"exists\": true, \"base\": %u, \"size\": %u, \"pages\": %u, \"pages_in_use\": %u, \"free_pages\": %u, \"regions\": [",
           JsonString(name).c_str(), v.base, v.size, data_pages, v.pages_in_use, v.free_pages);
    for (size_t i = 0; i < v.regions.size(); ++i) {
      const RegionView& r = v.regions[i];
      // JSON has no hexadecimal numbers, so addresses and selectors are decimal here, unlike in
      // the text tables.
      printf("%s{\"start\": %u, \"pages\": %u, \"owner\": %d, \"owner_alive\": %s, \"first_selector\": %u, \"selectors\": %u, "
             "\"held\": %s, \"kept\": %s}",
             i == 0 ? "" : ", ", r.start, r.pages, r.owner.pid, r.owner_alive ? "true" : "false", r.first_selector,
             r.selector_count, r.held ? "true" : "false", r.kept ? "true" : "false");
    }
    printf("], \"owners\": [");
    size_t i = 0;
    // The map is ordered by slot, and the slot is printed as well, so two owners showing the same
    // pid remain distinct entries.
    for (const auto& [slot, o] : owners) {
      printf("%s{\"pid\": %d, \"slot\": %u, \"alive\": %s, \"regions\": %u, \"pages\": %u}", i++ == 0 ? "" : ", ",
             o.pid, slot, o.alive ? "true" : "false", o.regions, o.pages);
    }
    // "object_bytes" is always part of the document, so a script can compare it with "size" and
    // see for itself why the status was a failure.
    printf("], \"object_bytes\": %llu}\n", static_cast<unsigned long long>(v.object_bytes));
    return resized ? kExitFailure : kExitOk;
  }
  // Shifting by 20 turns bytes into MiB: 536870912 is shown as 512.
  printf("arena %s at %s, %u MiB: %u pages for regions, %u in use, %u free\n", Shown(name).c_str(), Hex(v.base).c_str(),
         v.size >> 20, data_pages, v.pages_in_use, v.free_pages);
  if (v.regions.empty()) {
    printf("no live regions\n");
    return resized ? kExitFailure : kExitOk;
  }
  printf("\n%-12s %7s %8s %-7s %s\n", "start", "pages", "owner", "state", "selectors");
  for (const RegionView& r : v.regions) {
    std::string selectors = "-";
    if (r.selector_count > 0) {
      char text[32];
      snprintf(text, sizeof text, "%04x", r.first_selector);
      selectors = text;
      if (r.selector_count > 1) {
        // Consecutive selectors are 8 apart, because the low three bits of an x86 selector are not
        // part of its index. A first selector of 0x0087 with a count of 3 ends at 0x0087 + 16 and
        // prints as 0087..0097; a single one prints without a range.
        snprintf(text, sizeof text, "..%04x", r.first_selector + 8 * (r.selector_count - 1));
        selectors += text;
      }
    }
    printf("%-12s %7u %8d %-7s %s\n", Hex(r.start).c_str(), r.pages, r.owner.pid, RegionState(r), selectors.c_str());
  }
  printf("\n%8s %-7s %8s %8s\n", "owner", "state", "regions", "pages");
  for (const auto& [slot, o] : owners) {
    printf("%8d %-7s %8u %8u\n", o.pid, o.state, o.regions, o.pages);
  }
  return resized ? kExitFailure : kExitOk;
}

// The view's contents are not used here. OpenView serves to settle whether the arena exists and
// can be used before anything is reclaimed.
int Reclaim(bool json) {
  ArenaView v;
  std::string name;
  const Opened opened = OpenView(&v, &name, json);
  if (opened == Opened::kFailed) return kExitFailure;
  // The zero counts give the document the same keys as a successful run, so a script can read them
  // without a special case.
  if (opened == Opened::kNoArena) return TellNoArena(name, json, ", \"regions\": 0, \"pages\": 0, \"names\": 0");
  const zavozi95::pagelode::Reclaimed back = zavozi95::pagelode::ReclaimRegionsOfDeadProcesses();
  if (!back.complete) {
    // Nothing was looked at: "nothing to reclaim" would not be true.
    TellFailure(name, zavozi95::pagelode::DeviceFailure(), json);
    return kExitFailure;
  }
  if (json) {
    // Names are counted apart from regions because either can be given back without the other,
    // which is also why the text form tests both before it says there was nothing.
    printf("{\"arena\": %s, \"exists\": true, \"regions\": %u, \"pages\": %u, \"names\": %u}\n",
           JsonString(name).c_str(), back.regions, back.pages, back.names);
  } else if (back.regions == 0 && back.names == 0) {
    printf("nothing to reclaim in %s: every region and name belongs to a running process\n", Shown(name).c_str());
  } else {
    printf("reclaimed %u region%s (%u pages) and %u name%s of processes that had ended, in %s\n", back.regions,
           back.regions == 1 ? "" : "s", back.pages, back.names, back.names == 1 ? "" : "s", Shown(name).c_str());
  }
  return kExitOk;
}

uint32_t ArenaLayoutVersion() { return zavozi95::pagelode::kArenaVersion; }

// OpenView only establishes that the arena is there; the entries come from the separate
// DescribeNames call, which can still fail afterwards and is then reported as a failure, not as an
// empty list.
int Names(bool json) {
  ArenaView v;
  std::string name;
  const Opened opened = OpenView(&v, &name, json);
  if (opened == Opened::kFailed) return kExitFailure;
  if (opened == Opened::kNoArena) return TellNoArena(name, json, ", \"names\": []");
  std::vector<zavozi95::pagelode::NameView> names;
  if (!zavozi95::pagelode::DescribeNames(&names)) {
    TellFailure(name, zavozi95::pagelode::DeviceFailure(), json);
    return kExitFailure;
  }
  // An entry a find does not answer (its address lies in no live region of
  // its publisher, or its bytes are no name) is shown as such.
  auto state = [](const zavozi95::pagelode::NameView& n) {
    // A dead publisher is tested first, so its entry reads "ended" whether or not a find would
    // answer it; "invalid" is left for entries of running publishers.
    return !n.owner_alive ? "ended" : n.answered ? "running" : "invalid";
  };
  if (json) {
    printf("{\"arena\": %s, \"exists\": true, \"names\": [", JsonString(name).c_str());
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& n = names[i];
      // The name is read from shared memory, so it passes through JsonString; a quote or control
      // byte in it cannot break the document.
      printf("%s{\"name\": %s, \"address\": %u, \"owner\": %d, \"owner_alive\": %s, \"kept\": %s, \"held\": %s, "
             "\"state\": \"%s\"}",
             i == 0 ? "" : ", ", JsonString(n.name).c_str(), n.address, n.owner.pid, n.owner_alive ? "true" : "false",
             n.kept ? "true" : "false", n.held ? "true" : "false", state(n));
    }
    printf("]}\n");
    return kExitOk;
  }
  if (names.empty()) {
    printf("no names in %s\n", Shown(name).c_str());
    return kExitOk;
  }
  // kept: the name outlives its publisher; held: a process that found a
  // name of the publisher holds its memory.
  printf("%-12s %8s %-7s %-4s %-4s %s\n", "address", "owner", "state", "kept", "held", "name");
  for (const auto& n : names) {
    printf("%-12s %8d %-7s %-4s %-4s %s\n", Hex(n.address).c_str(), n.owner.pid, state(n), n.kept ? "yes" : "no",
           n.held ? "yes" : "no", Shown(n.name).c_str());
  }
  return kExitOk;
}

// Without force, removal is refused when the arena cannot be examined or when a running process
// still owns a slot. With force both checks are skipped, but the settings must still be readable.
int Remove(bool force) {
  zavozi95::pagelode::ArenaSettings settings;
  std::string why;
  if (!zavozi95::pagelode::ReadArenaSettings(&settings, &why)) {
    fprintf(stderr, "zor remove: %s\n", Shown(why).c_str());
    return kExitFailure;
  }
  if (!force) {
    ArenaView v;
    std::string name;
    const Opened opened = OpenView(&v, &name, false);
    if (opened == Opened::kFailed) {
      // OpenView has already printed the cause; this line adds that nothing was removed and how to
      // go ahead regardless.
      fprintf(stderr, "zor remove: %s was left alone; 'zor remove --force' removes it anyway\n", Shown(name).c_str());
      return kExitFailure;
    }
    const std::vector<int32_t> owners = zavozi95::pagelode::RunningOwners();
    // A missing arena is not handled here: it falls through to RemoveArenaObject, whose `missing`
    // result gives the proper message and exit status.
    if (opened == Opened::kYes && !owners.empty()) {
      std::string pids;
      // At most eight pids are listed. With ten owners the message gives the full count, the first
      // eight pids and then an ellipsis.
      for (size_t i = 0; i < owners.size() && i < 8; ++i) pids += (i == 0 ? "" : ", ") + std::to_string(owners[i]);
      if (owners.size() > 8) pids += ", ...";
      fprintf(stderr,
              "zor remove: %zu running process%s still use%s %s (pid %s); end %s first, or use --force\n",
              owners.size(), owners.size() == 1 ? "" : "es", owners.size() == 1 ? "s" : "", Shown(name).c_str(),
              pids.c_str(),
              owners.size() == 1 ? "it" : "them");
      return kExitFailure;
    }
  }
  bool missing = false;
  if (!zavozi95::pagelode::RemoveArenaObject(&missing, &why)) {
    // `missing` separates an object that was not there from one that could not be removed; the two
    // have different exit statuses.
    if (missing) {
      fprintf(stderr, "zor remove: there is no arena %s\n", Shown(settings.name).c_str());
      return kExitNoArena;
    }
    fprintf(stderr, "zor remove: %s cannot be removed: %s\n", Shown(settings.name).c_str(), Shown(why).c_str());
    return kExitFailure;
  }
  // Removing a shared-memory object takes away only its name; existing mappings stay valid, hence
  // the added note after a forced removal.
  printf("removed arena %s%s\n", Shown(settings.name).c_str(),
         force ? " (processes that still map it keep their memory until they end)" : "");
  return kExitOk;
}

namespace {

// One block as found in a segment. `offset` is where its header starts, counted from the region's
// start, and `size` is the payload alone, so the next header lies at offset plus header bytes plus
// size.
struct Block {
  uint32_t offset;
  uint32_t size;
  uint8_t tag;
};

// The last answer needs no test of its own: SegmentBlocks lets only three tags through, so what
// remains is TAG_FREE.
const char* StateOf(uint8_t tag) {
  if (tag == zavozi95::TAG_USED) return "used";
  if (tag == zavozi95::TAG_FREE_HEAD) return "free head";
  return "free follower";
}

// The blocks of a region laid out as a heap segment: from offset 1, valid
// tags and sizes of at least 6 that tile it to a multiple of 256 bytes. An
// empty result means the region is no segment. Reads only inside the region.
std::vector<Block> SegmentBlocks(const RegionView& r, uint32_t* segment_bytes) {
  const uint32_t region_bytes = r.pages * kPage;
  std::vector<Block> blocks;
  uint32_t offset = zavozi95::kFirstBlockOffset;
  // The whole header must lie inside the region before its tag and size are read; the loop
  // condition keeps the last read from running past the end.
  while (offset + zavozi95::kBlockHeaderBytes <= region_bytes) {
    const uint32_t b = r.start + offset;
    const uint8_t tag = zavozi95::BlockTag(b);
    const uint32_t size = zavozi95::BlockSize(b);
    // A bad header ends the walk but does not yet reject the region: a segment may be shorter than
    // its region, and whatever follows its last block also stops the walk here.
    if ((tag != zavozi95::TAG_USED && tag != zavozi95::TAG_FREE && tag != zavozi95::TAG_FREE_HEAD) ||
        size < zavozi95::kSmallestPayload || offset + 3 + size > region_bytes) {
      break;
    }
    blocks.push_back({offset, size, tag});
    offset += zavozi95::kBlockHeaderBytes + size;
  }
  // The offset reached is the segment's length. With 3-byte headers, a single block at offset 1
  // with 252 payload bytes ends at 256, a multiple of 256, and is accepted; with 250 it would end
  // at 254 and the region is no segment. On rejection *segment_bytes is left unset.
  if (blocks.empty() || offset % zavozi95::kUnitBytes != 0 || offset > zavozi95::kLargestSegmentBytes) {
    return {};
  }
  *segment_bytes = offset;
  return blocks;
}

}  // namespace

// Narrows the address down step by step: arena, live region, then block. An address outside the
// arena or in no live region is a failure; a region that is no segment is still a successful
// answer.
int Inspect(uint32_t address, bool json) {
  ArenaView v;
  std::string name;
  const Opened opened = OpenView(&v, &name, json);
  if (opened == Opened::kFailed) return kExitFailure;
  const std::string arena = JsonString(name);
  if (opened == Opened::kNoArena) {
    if (json) {
      printf("{\"arena\": %s, \"exists\": false, \"address\": %u, \"in_arena\": false}\n", arena.c_str(), address);
    } else {
      fprintf(stderr, "zor inspect: there is no arena %s, so no block lies at %s\n", Shown(name).c_str(),
              Hex(address).c_str());
    }
    return kExitNoArena;
  }
  // The first comparison keeps the unsigned subtraction from wrapping, and subtracting avoids a
  // base + size that could overflow 32 bits. With base 0x20000000 and 512 MiB, 0x3fffffff is
  // inside and 0x40000000 is not.
  if (address < v.base || address - v.base >= v.size) {
    if (json) {
      printf("{\"arena\": %s, \"exists\": true, \"address\": %u, \"in_arena\": false}\n", arena.c_str(), address);
    } else {
      fprintf(stderr, "zor inspect: %s lies outside the arena %s (%s, %u MiB)\n", Hex(address).c_str(),
              Shown(name).c_str(), Hex(v.base).c_str(), v.size >> 20);
    }
    return kExitFailure;
  }
  const RegionView* region = nullptr;
  for (const RegionView& r : v.regions) {
    // `region` points into v.regions, so the view must stay unchanged for the rest of the
    // function.
    if (r.start <= address && address - r.start < r.pages * kPage) region = &r;
  }
  if (region == nullptr) {
    if (json) {
      printf("{\"arena\": %s, \"exists\": true, \"address\": %u, \"in_arena\": true, \"region\": null}\n",
             arena.c_str(), address);
    } else {
      fprintf(stderr, "zor inspect: %s lies in no live region of %s\n", Hex(address).c_str(), Shown(name).c_str());
    }
    return kExitFailure;
  }
  uint32_t segment_bytes = 0;
  const std::vector<Block> blocks = SegmentBlocks(*region, &segment_bytes);
  const uint32_t offset = address - region->start;
  const Block* payload_of = nullptr;
  const Block* holder = nullptr;
  for (const Block& b : blocks) {
    // `payload_of` needs the exact first payload byte, while `holder` accepts any byte of header
    // or payload. For a block at offset 1 with size 252, offset 4 sets both, and offsets 2 and 100
    // set only `holder`. Offset 0 and anything past the segment set neither.
    if (b.offset + zavozi95::kBlockHeaderBytes == offset) payload_of = &b;
    if (b.offset <= offset && offset < b.offset + zavozi95::kBlockHeaderBytes + b.size) holder = &b;
  }
  if (json) {
    printf("{\"arena\": %s, \"exists\": true, \"address\": %u, \"in_arena\": true, \"region\": {\"start\": %u, "
           "\"pages\": %u, \"owner\": %d, \"owner_alive\": %s}, \"segment\": ",
           arena.c_str(), address, region->start, region->pages, region->owner.pid, region->owner_alive ? "true" : "false");
    // An unrecognised layout gives null instead of an empty block list, because a segment has at
    // least one block.
    if (blocks.empty()) {
      printf("null");
    } else {
      printf("{\"bytes\": %u, \"lock_count\": %u, \"blocks\": [", segment_bytes,
             static_cast<unsigned>(zavozi95::LockCountAt(region->start)));
      for (size_t i = 0; i < blocks.size(); ++i) {
        printf("%s{\"offset\": %u, \"size\": %u, \"state\": \"%s\"}", i == 0 ? "" : ", ", blocks[i].offset,
               blocks[i].size, StateOf(blocks[i].tag));
      }
      printf("]}");
    }
    // The "header" member is present only for an exact payload address; a reader of the document
    // must expect it to be absent.
    if (payload_of != nullptr) {
      printf(", \"header\": {\"tag\": %u, \"size\": %u, \"state\": \"%s\"}", payload_of->tag, payload_of->size,
             StateOf(payload_of->tag));
    }
    printf("}\n");
    return kExitOk;
  }
  printf("%s is offset %u of the region at %s (%u pages), owned by process %d (%s)\n", Hex(address).c_str(), offset,
         Hex(region->start).c_str(), region->pages, region->owner.pid, RegionState(*region));
  if (blocks.empty()) {
    printf("the region is not laid out as a heap segment (a channel block, or a segment being changed)\n");
    return kExitOk;
  }
  printf("a heap segment of %u bytes, lock count %u, %zu blocks:\n\n%8s %7s  %s\n", segment_bytes,
         static_cast<unsigned>(zavozi95::LockCountAt(region->start)), blocks.size(), "offset", "size", "state");
  for (const Block& b : blocks) {
    // Comparing addresses works because this loop walks the same vector that `holder` points into.
    printf("%8u %7u  %s%s\n", b.offset, b.size, StateOf(b.tag), &b == holder ? "   <- holds the address" : "");
  }
  if (payload_of != nullptr) {
    // The header sits directly before the payload, and the printed range includes its last byte:
    // 252 bytes at 0x20010004 end at 0x200100ff.
    printf("\nblock header at %s: tag 0x%02x (%s), size %u; payload %s..%s\n",
           Hex(address - zavozi95::kBlockHeaderBytes).c_str(), payload_of->tag, StateOf(payload_of->tag),
           payload_of->size, Hex(address).c_str(), Hex(address + payload_of->size - 1).c_str());
  }
  return kExitOk;
}

}  // namespace zortool
