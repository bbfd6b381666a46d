// Runs a fixed set of workloads, made from a seed, against a fresh engine
// and writes down everything a caller or another process can see: every
// call with its result, last operation, last error and offending node, every
// report the handler receives, and after each workload a hash of every heap
// table entry and of the bytes of every segment, the root segment among them.
// The differential test runs it with the speed switches off and on, each
// time in a fresh arena, and compares the two records line by line.
//   differential_worker SEED OUTPUT [--flip]
// --flip changes one payload byte of one block after the first workload, as
// a fault would, so that the test can show that the record catches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_chain.h"
#include "platform/address.h"
#include "zavozi95.h"

using namespace zavozi95;

namespace {

FILE* g_out = nullptr;

int32_t RecordReport(int32_t heap, int32_t code, uint32_t node) {
  fprintf(g_out, "  report heap %d code %d node %u\n", heap, code, node);
  return 0;  // no message line
}

uint32_t Record(const std::string& call, uint32_t result) {
  const EngineState& e = Engine();
  fprintf(g_out, "%s -> %u | op %u err %d node %u\n", call.c_str(), result, e.last_operation, e.last_error,
          e.offending_node);
  return result;
}

std::string Call(const char* name, int64_t a, int64_t b, int64_t c = -999999) {
  std::string s = std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b);
  if (c != -999999) s += ", " + std::to_string(c);
  return s + ")";
}

uint64_t Hash(const uint8_t* bytes, uint32_t n) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: any one-byte change changes it
  for (uint32_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// Every heap table entry and every segment of every heap, in table order.
void RecordState(const char* after) {
  fprintf(g_out, "== state after %s\n", after);
  HeapTable& t = Heaps();
  for (int h = 0; h < kHeapCount; ++h) {
    const uint8_t* entry = t.bytes + h * kHeapEntryBytes;
    bool blank = true;
    for (uint32_t i = 0; i < kHeapEntryBytes; ++i) blank = blank && entry[i] == 0;
    if (blank) continue;
    fprintf(g_out, "heap %d entry %016llx\n", h, static_cast<unsigned long long>(Hash(entry, kHeapEntryBytes)));
    ForEachSegment(h, [&](uint32_t d) {
      const uint32_t bytes = UnitsToBytes(DescSizeUnits(d));
      fprintf(g_out, "heap %d segment %u descriptor %u size %u bytes %016llx\n", h, DescBase(d), d, bytes,
              static_cast<unsigned long long>(Hash(BytesAt(DescBase(d)), bytes)));
      return true;
    });
  }
}

struct Block {
  int32_t heap;
  uint32_t address;
};

class Workloads {
 public:
  explicit Workloads(uint32_t seed) : random_(seed), seed_(seed) {}

  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(random_() % n); }

  int32_t Create(uint32_t size, uint32_t attributes) {
    return static_cast<int32_t>(Record(Call("create", size, attributes), static_cast<uint32_t>(ZORCreateHeap(size, attributes))));
  }

  void Alloc(int32_t heap, uint32_t size) {
    const uint32_t p = Record(Call("alloc", heap, size), ZORAlloc(heap, size));
    if (p != 0) {
      // The caller's bytes: the first and last byte of what was asked for.
      const uint32_t n = std::max<uint32_t>(size, 1);
      BytesAt(p)[0] = static_cast<uint8_t>(random_());
      BytesAt(p)[n - 1] = static_cast<uint8_t>(random_());
      live_.push_back({heap, p});
    }
  }

  // A live block freed by its heap's number or by -1; now and then freed
  // twice, or freed through another heap's number.
  void Free() {
    if (live_.empty()) return;
    const uint32_t k = Pick(static_cast<uint32_t>(live_.size()));
    const Block b = live_[k];
    const uint32_t how = Pick(10);
    const int32_t heap = how < 5 ? b.heap : how < 9 ? -1 : b.heap + 1;
    const uint32_t ok = Record(Call("free", heap, b.address), static_cast<uint32_t>(ZORFree(heap, b.address)));
    // A block the engine calls free already is not freed again.
    if (ok != 0 || Engine().last_error == ZOR_ERR_INVALID_POINTER) {
      live_[k] = live_.back();
      live_.pop_back();
    }
    if (ok != 0) {
      if (Engine().opt_validation && Pick(20) == 0) Record(Call("free-again", b.heap, b.address), static_cast<uint32_t>(ZORFree(b.heap, b.address)));
    }
  }

  void Realloc(const std::vector<int32_t>& heaps) {
    if (live_.empty()) return;
    const uint32_t k = Pick(static_cast<uint32_t>(live_.size()));
    const Block b = live_[k];
    const uint32_t how = Pick(4);
    const int32_t heap = how < 2 ? -1 : how == 2 ? b.heap : heaps[Pick(static_cast<uint32_t>(heaps.size()))];
    const uint32_t size = 1 + Pick(700);
    const uint32_t p = Record(Call("realloc", heap, b.address, size), ZORReAlloc(heap, b.address, size));
    if (p != 0) {
      // The old block is gone (unless its free was refused, which the record shows).
      live_[k] = {heap == -1 ? b.heap : heap, p};
    }
  }

  void Destroy(int32_t heap) {
    Record(Call("destroy", heap, 0), static_cast<uint32_t>(ZORDestroyHeap(heap)));
    std::vector<Block> kept;
    for (const Block& b : live_) {
      if (b.heap != heap) kept.push_back(b);
    }
    live_ = kept;
  }

  // Segment services on a virtual heap: lock, unlock, reset a segment.
  void SegmentService(int32_t heap) {
    const uint32_t s = Record(Call("next-segment", heap, 1), ZORNextSegment(heap, 1));
    if (s == 0) return;
    switch (Pick(3)) {
      case 0: Record(Call("lock", s, 0), static_cast<uint32_t>(ZORLockSegment(s))); break;
      case 1: Record(Call("unlock", s, 0), static_cast<uint32_t>(ZORUnlockSegment(s))); break;
      default: {
        ZORSegmentInfo info;
        if (ZORGetSegmentInfo(s, &info) == 0) return;
        const uint32_t d = info.descriptor;
        if (Record(Call("reset", s, 0), static_cast<uint32_t>(ZORResetSegment(s))) == 0) return;
        // A reset frees every block of the segment at once: forget them.
        std::vector<Block> kept;
        for (const Block& b : live_) {
          const uint32_t base = DescBase(d);
          if (b.address < base || b.address > base + UnitsToBytes(DescSizeUnits(d))) kept.push_back(b);
        }
        live_ = kept;
      }
    }
  }

  // Overwrites the tag of one free block of the heap, as a stray write would.
  void Damage(int32_t heap) {
    ForEachSegment(heap, [&](uint32_t d) {
      const uint32_t base = DescBase(d);
      const uint32_t end = base + UnitsToBytes(DescSizeUnits(d));
      for (uint32_t p = base + kFirstBlockOffset; p < end; p = BlockAfter(p)) {
        if (!BlockIsUsed(p) && Pick(3) == 0) {
          fprintf(g_out, "damage %u\n", p);
          SetBlockTag(p, 0x01);
          return false;
        }
      }
      return true;
    });
  }

  // Several heaps of every attribute mix and segment size, random calls.
  void Mixed(uint32_t calls, bool damage) {
    static const uint32_t kSizes[] = {1, 255, 300, 2048, 4096, 20000, 65000, 65280, 0, 65281};
    static const uint32_t kAttributes[] = {
        HEAP_ATTR_GROW,
        HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST,
        0,
        HEAP_ATTR_EXTEND,
        HEAP_ATTR_GROW | HEAP_ATTR_ZERO_INIT,
        HEAP_ATTR_GROW | HEAP_ATTR_EXTEND | HEAP_ATTR_KEEP_LAST,
        HEAP_ATTR_VIRTUAL | HEAP_ATTR_GROW,
        HEAP_ATTR_VIRTUAL | HEAP_ATTR_KEEP_LAST | HEAP_ATTR_PAGE_FLAG,
        0xFFFF,
    };
    std::vector<int32_t> heaps;
    std::vector<uint32_t> sizes, attributes;
    auto create = [&]() {
      const uint32_t size = kSizes[Pick(std::size(kSizes))];
      const uint32_t attrs = kAttributes[Pick(std::size(kAttributes))];
      const int32_t h = Create(size, attrs);
      if (h >= 2) {
        heaps.push_back(h);
        sizes.push_back(size & 0xFFFF);
        attributes.push_back(attrs);
      }
    };
    for (int i = 0; i < 6; ++i) create();
    for (uint32_t i = 0; i < calls && !heaps.empty(); ++i) {
      const uint32_t k = Pick(static_cast<uint32_t>(heaps.size()));
      const int32_t h = heaps[k];
      const uint32_t what = Pick(100);
      if (what < 45) {
        const uint32_t r = Pick(20);
        const uint32_t size = r == 0 ? 0 : r == 1 ? sizes[k] + Pick(3) : r < 4 ? Pick(sizes[k] + 1) : 1 + Pick(300);
        Alloc(h, size);
      } else if (what < 80) {
        Free();
      } else if (what < 88) {
        Realloc(heaps);
      } else if (what < 91) {
        if ((attributes[k] & HEAP_ATTR_VIRTUAL) != 0) SegmentService(h);
      } else if (what < 93) {
        Record(Call("option-compaction", 2, i % 3 != 0), static_cast<uint32_t>(ZORSetOption(ZOR_OPTION_COMPACTION, i % 3 != 0)));
      } else if (what < 95) {
        Record(Call("free-bogus", h, 12345), static_cast<uint32_t>(ZORFree(h, 12345)));
        Record(Call("free-null", -1, 0), static_cast<uint32_t>(ZORFree(-1, 0)));
      } else if (what < 97) {
        Destroy(h);
        heaps.erase(heaps.begin() + k);
        sizes.erase(sizes.begin() + k);
        attributes.erase(attributes.begin() + k);
        create();
      } else if (damage && what < 98 && Pick(10) == 0) {
        Damage(h);
      }
    }
    ZORSetOption(ZOR_OPTION_COMPACTION, 1);
    RecordState("mixed");
    for (int32_t h : heaps) Destroy(h);
    RecordState("mixed destroyed");
  }

  // One heap of 65000-byte segments filled to `segments` segments, then
  // random frees and allocations of 16..1024 bytes, frees by -1 and by
  // number, until it is emptied again.
  void Scale(uint32_t segments, uint32_t attributes, uint32_t calls) {
    const int32_t h = Create(65000, attributes);
    if (h < 2) return;
    uint32_t count = 0;
    while (count <= segments) {
      Alloc(h, 16 + Pick(1009));
      ZORQuery(h, ZOR_QUERY_HEAP_SEGMENTS, &count);
      if (live_.size() > 200000) break;
    }
    RecordState("fill");
    for (uint32_t i = 0; i < calls; ++i) {
      const uint32_t what = Pick(100);
      if (what < 48) {
        Free();
      } else if (what < 52) {
        Realloc({h});
      } else {
        Alloc(h, 16 + Pick(1009));
      }
    }
    RecordState("churn");
    while (!live_.empty()) Free();
    RecordState("emptied");
    Destroy(h);
  }

  void FlipOneByte() {
    if (live_.empty()) return;
    BytesAt(live_.back().address)[1] ^= 0x40;
  }

  std::vector<Block>& live() { return live_; }
  uint32_t seed() const { return seed_; }

 private:
  std::mt19937 random_;
  uint32_t seed_;
  std::vector<Block> live_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: differential_worker SEED OUTPUT [--flip]\n");
    return 2;
  }
  const uint32_t seed = static_cast<uint32_t>(strtoul(argv[1], nullptr, 10));
  const bool flip = argc > 3 && strcmp(argv[3], "--flip") == 0;
  g_out = fopen(argv[2], "w");
  if (g_out == nullptr) return 1;
  ZORSetOption(ZOR_OPTION_MESSAGES, 1);
  static const ZORHandler handler = RecordReport;
  ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler);

  Workloads w(seed);
  // A heap made before anything else starts the engine.
  const int32_t first = w.Create(4096, HEAP_ATTR_GROW);
  w.Alloc(first, 100);
  RecordState("start");

  w.Mixed(4000, seed % 2 == 1);
  // The same calls with and without --flip: only the flipped byte differs.
  const int32_t flipped = w.Create(4096, HEAP_ATTR_GROW);
  w.Alloc(flipped, 50);
  if (flip) w.FlipOneByte();
  RecordState("flip");
  // From one segment to several hundred, with and without KEEP_LAST.
  static const uint32_t kSegments[] = {1, 24, 300};
  w.Scale(kSegments[seed % 3], seed % 2 == 0 ? HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST : HEAP_ATTR_GROW, 6000);
  w.Scale(kSegments[(seed + 1) % 3] / 2 + 1, HEAP_ATTR_GROW, 3000);
  // Validation off: only calls that are sound without it.
  ZORSetOption(ZOR_OPTION_VALIDATION, 0);
  w.Scale(12, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST, 3000);
  ZORSetOption(ZOR_OPTION_VALIDATION, 1);
  RecordState("end");
  fprintf(g_out, "end of record\n");
  fclose(g_out);
  return 0;
}
