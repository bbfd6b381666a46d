// Fuzzing the exports against a model of what they must do.
//
// The input is decoded into a sequence of calls: heap creation and
// destruction, allocation, reallocation and freeing (with the heap's number
// or -1, of live blocks, freed blocks and addresses that are no block),
// option changes, segment locks and resets, queries, channel blocks, and
// writes that damage a block header followed by the free that must notice.
// The model keeps which blocks are live, in which heap, and what bytes they
// hold; after every call the results, the error codes, the handler's calls,
// the live blocks' bytes, the per-heap block counts and the structure of
// every segment are compared with it. The first difference aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_chain.h"
#include "heap/structure_check.h"
#include "tests/support/live_blocks.h"
#include "zavozi95.h"

namespace {

using namespace zavozi95;

[[noreturn]] void Differ(const char* what, long a, long b) {
  fprintf(stderr, "difference: %s (library %ld, model %ld)\n", what, a, b);
  abort();
}

void Expect(bool ok, const char* what, long a = 0, long b = 0) {
  if (!ok) Differ(what, a, b);
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t u16() { return byte() | (uint32_t{byte()} << 8); }
};

struct ModelHeap {
  uint32_t segment_size;
  uint32_t attributes;
};

struct Model {
  std::map<int32_t, ModelHeap> heaps;
  test::LiveBlocks blocks;  // each block's heap is a heap number, or a channel number
  // Blocks freed since the last call that could take room: they are still
  // free blocks (nothing merged or reused them), so a free of one must be
  // refused. An address freed longer ago may lie anywhere in a later block,
  // where what a free does is the caller's undefined business.
  std::set<uint32_t> freed;
};

int g_handler_calls = 0;
int32_t g_handler_code = 0;
int32_t Handler(int32_t, int32_t code, uint32_t) {
  ++g_handler_calls;
  g_handler_code = code;
  return 0;  // no message line
}

uint8_t* At(uint32_t p) { return BytesAt(p); }

bool Holds(uint32_t p, const test::LiveBlock& b) { return test::LiveBlocks::Holds(p, b); }

// The whole payload is written, not only the bytes asked for, so no stale
// header survives inside a live block; the paint is odd, so no byte of a
// live payload reads as the tag of a used block.
void Add(Model& m, uint32_t p, const test::LiveBlock& b) {
  m.blocks.Add(p, b, b.heap > 32000 ? b.size : PayloadSize(p));
}

// Every call that fails with a reported code offers it to the handler.
void ExpectReported(int calls_before, int32_t code) {
  Expect(g_handler_calls > calls_before, "a failure reached the handler", g_handler_calls, calls_before + 1);
  Expect(g_handler_code == code, "the handler saw the last error", g_handler_code, code);
  Expect(Engine().last_error == code, "last_error", Engine().last_error, code);
}

void CheckWorld(const Model& m) {
  for (const auto& [p, b] : m.blocks) Expect(Holds(p, b), "a live block's bytes", static_cast<long>(p), b.heap);
  for (const auto& [h, heap] : m.heaps) {
    uint32_t blocks = 0;
    ZORQuery(h, ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &blocks);
    uint32_t expected = 0;
    for (const auto& [p, b] : m.blocks) expected += b.heap == h ? 1 : 0;
    Expect(blocks == expected, "allocated blocks of a heap", blocks, expected);
    const int32_t number = h;  // a structured binding cannot be captured everywhere yet
    ForEachSegment(number, [&](uint32_t d) {
      const SegmentCheck c = CheckSegment(d);
      if (!c.ok) fprintf(stderr, "segment of heap %d: %s\n", number, c.problem.c_str());
      Expect(c.ok, "segment structure");
      return true;
    });
  }
}

uint32_t PickBlock(const Model& m, Input& in, int32_t heap_or_any) {
  std::vector<uint32_t> candidates;
  for (const auto& [p, b] : m.blocks) {
    if (heap_or_any == 0 || b.heap == heap_or_any) candidates.push_back(p);
  }
  if (candidates.empty()) return 0;
  return candidates[in.byte() % candidates.size()];
}

int32_t PickHeap(const Model& m, Input& in) {
  if (m.heaps.empty()) return 2;
  auto it = m.heaps.begin();
  std::advance(it, in.byte() % m.heaps.size());
  return it->first;
}

uint32_t SegmentSizeFor(uint8_t selector) {
  static const uint32_t kSizes[] = {256, 1000, 4096, 20000, 65000, 65280};
  return kSizes[selector % 6];
}

void RunOne(Model& m, Input& in) {
  EngineState& e = Engine();
  const int calls = g_handler_calls;
  switch (in.byte() % 12) {
    case 0: {  // create
      if (m.heaps.size() >= 8) return;
      const uint32_t size = SegmentSizeFor(in.byte());
      const uint32_t attributes =
          HEAP_ATTR_VIRTUAL | (in.byte() & (HEAP_ATTR_GROW | HEAP_ATTR_EXTEND | HEAP_ATTR_KEEP_LAST)) |
          ((in.byte() & 1) ? HEAP_ATTR_ZERO_INIT : 0);
      m.freed.clear();
      const int32_t h = ZORCreateHeap(size, attributes);
      if (h == -1) {
        ExpectReported(calls, ZOR_ERR_MEMORY);  // no room left in the arena or the root heap
        return;
      }
      int32_t lowest = 2;
      while (m.heaps.count(lowest) != 0) ++lowest;
      Expect(h == lowest, "the lowest free heap number", h, lowest);
      m.heaps[h] = {size, attributes};
      return;
    }
    case 1:
    case 2: {  // allocate
      if (m.heaps.empty()) return;
      const int32_t h = PickHeap(m, in);
      const ModelHeap& heap = m.heaps[h];
      uint32_t size = in.u16() % (heap.segment_size + 2);
      if (in.byte() % 8 != 0) size %= 300;
      m.freed.clear();
      const uint32_t p = ZORAlloc(h, size);
      if (size == 0 || size > heap.segment_size) {
        Expect(p == 0, "a size outside 1..segment size is refused", p, 0);
        ExpectReported(calls, ZOR_ERR_INVALID_SIZE);
        return;
      }
      if (p == 0) {
        const int32_t code = e.last_error;
        Expect(code == ZOR_ERR_OUT_OF_SPACE || code == ZOR_ERR_EXPAND_HEAP || code == ZOR_ERR_MEMORY,
               "an allocation fails only for room", code, ZOR_ERR_OUT_OF_SPACE);
        ExpectReported(calls, code);
        return;
      }
      Expect(!m.blocks.Contains(p), "a live block handed out again", p, 0);
      Expect(PayloadSize(p) >= std::max<uint32_t>(size, 6), "the block is large enough", PayloadSize(p), size);
      Expect(ZORGetHandle(2, p) == static_cast<uint32_t>(h), "the block lies in its heap", ZORGetHandle(2, p), h);
      if ((heap.attributes & HEAP_ATTR_ZERO_INIT) != 0) {
        for (uint32_t i = 0; i < size; ++i) Expect(At(p)[i] == 0, "zero fill", At(p)[i], 0);
      }
      Add(m, p, test::LiveBlock{.heap = h, .size = size, .paint = static_cast<uint8_t>(in.byte() | 1)});
      return;
    }
    case 3:
    case 4: {  // free a live block, with its heap or -1
      const uint32_t p = PickBlock(m, in, 0);
      if (p == 0) return;
      const test::LiveBlock b = m.blocks.At(p);
      if (b.heap > 32000) {
        Expect(ZORFree(b.heap, p) != 0, "a channel block is freed", 0, 1);
      } else {
        const int32_t r = ZORFree((in.byte() & 1) ? -1 : b.heap, p);
        Expect(r == 1, "a live block is freed", r, 1);
      }
      m.blocks.Remove(p);
      m.freed.insert(p);
      return;
    }
    case 5: {  // free what is no live block
      uint32_t p = 0;
      const uint8_t kind = in.byte() % 4;
      if (kind == 0 && !m.freed.empty()) {
        auto it = m.freed.begin();
        std::advance(it, in.byte() % m.freed.size());
        p = *it;
        if (m.blocks.Contains(p)) return;
      } else if (kind == 1) {
        // Inside a live payload, far enough in that its "header" is payload bytes.
        const uint32_t block = PickBlock(m, in, 0);
        if (block == 0 || m.blocks.At(block).heap > 32000 || PayloadSize(block) < 8) return;
        p = block + 3 + in.byte() % (PayloadSize(block) - 3);
      } else if (kind == 2) {
        p = 0x1000u + in.u16();  // no mapping
      }
      const int32_t heap = m.heaps.empty() ? -1 : PickHeap(m, in);
      const int32_t r = ZORFree((in.byte() & 1) ? -1 : heap, p);
      Expect(r == 0, "what is no live block is not freed", r, 0);
      const int32_t code = e.last_error;
      Expect(code == ZOR_ERR_INVALID_POINTER || code == ZOR_ERR_BAD_HEAP_HANDLE || code == ZOR_ERR_NULL_POINTER ||
                 code == ZOR_ERR_NODE_OVERWRITTEN || code == ZOR_ERR_ENGINE_NOT_STARTED,
             "the refusal's code", code, ZOR_ERR_INVALID_POINTER);
      if (p == 0) Expect(code == ZOR_ERR_NULL_POINTER || code == ZOR_ERR_ENGINE_NOT_STARTED, "null", code, 14);
      ExpectReported(calls, code);
      return;
    }
    case 6: {  // reallocate, maybe into another heap
      const uint32_t p = PickBlock(m, in, 0);
      if (p == 0 || m.blocks.At(p).heap > 32000) return;
      const test::LiveBlock old = m.blocks.At(p);
      const int32_t target = (in.byte() & 1) ? -1 : PickHeap(m, in);
      const int32_t heap = target == -1 ? old.heap : target;
      const uint32_t size = 1 + in.u16() % std::min<uint32_t>(m.heaps[heap].segment_size, 1500);
      m.freed.clear();
      const uint32_t q = ZORReAlloc(target, p, size);
      if (q == 0) {
        Expect(Holds(p, old), "a failed reallocation keeps the old block", 0, 1);
        return;
      }
      Expect(q != p, "a reallocation moves the block", q, p);
      Expect(ZORGetHandle(2, q) == static_cast<uint32_t>(heap), "the new block's heap", ZORGetHandle(2, q), heap);
      const test::LiveBlock kept{.heap = heap, .size = std::min(size, old.size), .paint = old.paint};
      Expect(Holds(q, kept), "the old bytes were copied");
      m.blocks.Remove(p);
      Add(m, q, test::LiveBlock{.heap = heap, .size = size, .paint = static_cast<uint8_t>(in.byte() | 1)});
      return;
    }
    case 7: {  // destroy
      if (m.heaps.empty()) return;
      const int32_t h = PickHeap(m, in);
      Expect(ZORDestroyHeap(h) == 1, "a live heap is destroyed", 0, 1);
      m.freed.clear();
      m.blocks.RemoveIf([&](uint32_t, const test::LiveBlock& b) { return b.heap == h; });
      m.heaps.erase(h);
      const int32_t again = ZORDestroyHeap(h);
      Expect(again == 0, "a destroyed heap is gone", again, 0);
      ExpectReported(calls, ZOR_ERR_BAD_HEAP_HANDLE);
      return;
    }
    case 8: {  // options
      const uint8_t which = in.byte();
      if (which & 1) ZORSetOption(ZOR_OPTION_COMPACTION, (which >> 1) & 1);
      if (which & 4) ZORSetOption(ZOR_OPTION_STATISTICS, (which >> 3) & 1);
      return;
    }
    case 9: {  // segment lock, unlock, reset
      if (m.heaps.empty()) return;
      const int32_t h = PickHeap(m, in);
      const ZORSegmentHandle handle = ZORNextSegment(h, 1);
      if (handle == 0) return;
      const uint8_t what = in.byte() % 3;
      if (what == 0) {
        const int32_t before = ZORGetSegmentLock(handle);
        Expect(ZORLockSegment(handle) == std::min(before + 1, 255), "lock", ZORGetSegmentLock(handle), before + 1);
      } else if (what == 1) {
        const int32_t before = ZORGetSegmentLock(handle);
        Expect(ZORUnlockSegment(handle) == std::max(before - 1, 0), "unlock", ZORGetSegmentLock(handle), before - 1);
      } else {
        ZORSegmentInfo info;
        Expect(ZORGetSegmentInfo(handle, &info) == 1, "segment info");
        const uint32_t base = info.first_block - 1, limit = info.limit;
        Expect(ZORResetSegment(handle) == 1, "reset");
        // The reset discarded them; their addresses are no blocks now.
        m.blocks.RemoveIf(
            [&](uint32_t p, const test::LiveBlock& b) { return b.heap == h && p >= base && p <= base + limit; });
        m.freed.clear();
      }
      return;
    }
    case 10: {  // channel blocks
      const uint8_t kind = in.byte() % 3;
      const int32_t channel = kind == 0 ? HEAP_ID_PAGES : kind == 1 ? HEAP_ID_TAGGED_PAGES : HEAP_ID_LOCAL;
      const uint32_t count = 1 + in.u16() % 5000;
      m.freed.clear();
      const uint32_t p = ZORAlloc(channel, channel == HEAP_ID_TAGGED_PAGES ? count / 32 + 1 : count);
      if (p == 0) return;
      const test::LiveBlock b{.heap = channel,
                              .size = channel == HEAP_ID_TAGGED_PAGES ? (count / 32 + 1) * 32 : count,
                              .paint = static_cast<uint8_t>(in.byte() | 1)};
      if (channel == HEAP_ID_LOCAL) {
        for (uint32_t i = 0; i < count; ++i) Expect(At(p)[i] == 0, "a local block is zeroed");
      }
      Add(m, p, b);
      Expect(ZORFindHeap(-1, p) == (channel == HEAP_ID_LOCAL ? 0 : channel), "the channel of a block",
             ZORFindHeap(-1, p), channel);
      return;
    }
    case 11: {  // damage a header, check the free notices, mend it
      const uint32_t p = PickBlock(m, in, 0);
      if (p == 0 || m.blocks.At(p).heap > 32000) return;
      const test::LiveBlock b = m.blocks.At(p);
      const uint32_t header = BlockOfPayload(p);
      const uint8_t saved = BlockTag(header);
      uint8_t damaged = in.byte();
      if (!TagIsBad(damaged)) damaged = 0x42;
      SetBlockTag(header, damaged);
      const int32_t r = ZORFree(b.heap, p);
      SetBlockTag(header, saved);
      Expect(r == 0, "a damaged block is not freed", r, 0);
      ExpectReported(calls, ZOR_ERR_NODE_OVERWRITTEN);
      Expect(e.offending_node == p, "the offending node", e.offending_node, p);
      return;
    }
  }
}

void CleanUp(Model& m) {
  for (const auto& [p, b] : m.blocks) {
    if (b.heap > 32000) ZORFree(b.heap, p);
  }
  for (const auto& [h, heap] : m.heaps) ZORDestroyHeap(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Always an arena of the run's own, whatever the environment names: the
  // run forces its size, and a user's arena must never be touched.
  static char name[64];
  snprintf(name, sizeof name, "/zor-fuzz-%d", static_cast<int>(getpid()));
  setenv("PAGELODE_ARENA", name, 1);
  setenv("PAGELODE_SIZE", "256M", 1);
  atexit([] { shm_unlink(name); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    started = true;
    static const ZORHandler handler = Handler;
    ZORSetOption(ZOR_OPTION_MESSAGES, 1);
    ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler);
  }
  ZORSetOption(ZOR_OPTION_VALIDATION, 1);
  ZORSetOption(ZOR_OPTION_COMPACTION, 1);
  Model m;
  Input in{data, size};
  for (int step = 0; in.more() && step < 400; ++step) {
    RunOne(m, in);
    CheckWorld(m);
  }
  CleanUp(m);
  return 0;
}
