// One process of the multi-process stress: a random mix of its own heap
// operations and channel blocks on the shared arena, with some blocks
// published for the other workers, whose published blocks it reads back.
//   stress_worker TABLE WORKER WORKERS OPERATIONS SEED
// Exit 0 when everything read back intact; 3 when a byte differed; 4 when an
// operation that must succeed failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "published_table.h"
#include "zavozi95.h"

using namespace zavozi95::test;

namespace {

struct Block {
  int32_t heap;  // a heap number or a channel number
  uint32_t address;
  uint32_t length;
  uint8_t pattern;
  int slot;  // published in this slot, or -1
};

uint8_t* At(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

bool Holds(uint32_t address, uint32_t length, uint8_t pattern) {
  for (uint32_t i = 0; i < length; ++i) {
    if (At(address)[i] != pattern) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 64;
  // Bounded like the test that waits for it: a long run says how long.
  const char* seconds = getenv("ZOR_STRESS_SECONDS");
  alarm(seconds != nullptr ? static_cast<unsigned>(atoi(seconds)) + 60 : 600);
  PublishedTable* table = MapPublishedTable(argv[1], false);
  const int me = atoi(argv[2]);
  const int workers = atoi(argv[3]);
  const long operations = atol(argv[4]);
  std::mt19937 random(static_cast<uint32_t>(atoi(argv[5])));
  if (table == nullptr || me < 0 || me >= workers || workers > kMaxWorkers) return 64;
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);

  std::vector<int32_t> heaps;
  for (int i = 0; i < 3; ++i) {
    const int32_t h = ZORCreateHeap(i == 0 ? 4096 : 65000, HEAP_ATTR_GROW);
    if (h < 2) return 4;
    heaps.push_back(h);
  }
  std::vector<Block> blocks;
  auto retire = [&](size_t k) {
    Block& b = blocks[k];
    if (b.slot >= 0) {
      PublishedSlot& s = table->slots[b.slot];
      s.state.store(2);
      while (s.readers.load() != 0) usleep(10);  // readers inside finish first
      s.state.store(0);
    }
    if (!Holds(b.address, b.length, b.pattern)) exit(3);
    const int32_t r = ZORFree(b.heap, b.address);
    if (r == 0) exit(4);
    blocks[k] = blocks.back();
    blocks.pop_back();
  };

  // The live set stays bounded, so a long run keeps the same mix instead of
  // filling its heaps.
  constexpr size_t kMostLive = 1500;
  for (long op = 0; op < operations; ++op) {
    const uint32_t choice = random() % 100;
    if ((choice < 45 && blocks.size() < kMostLive) || blocks.empty()) {
      Block b{};
      const uint32_t kind = random() % 20;
      if (kind == 0) {
        b.heap = HEAP_ID_PAGES;
        b.length = 1 + random() % 9000;
      } else if (kind == 1) {
        b.heap = HEAP_ID_TAGGED_PAGES;
        b.length = (1 + random() % 100) * 32;
      } else {
        b.heap = heaps[random() % heaps.size()];
        b.length = 1 + random() % (b.heap == heaps[0] ? 2000 : 3000);
      }
      b.address = ZORAlloc(b.heap, b.heap == HEAP_ID_TAGGED_PAGES ? b.length / 32 : b.length);
      if (b.address == 0) continue;  // a heap or the arena may be full for a moment
      b.pattern = static_cast<uint8_t>(random());
      memset(At(b.address), b.pattern, b.length);
      b.slot = -1;
      const int slot = me * kSlotsPerWorker + static_cast<int>(random() % kSlotsPerWorker);
      PublishedSlot& s = table->slots[slot];
      if (random() % 4 == 0 && s.state.load() == 0) {
        s.address.store(b.address);
        s.length.store(b.length);
        s.pattern.store(b.pattern);
        s.state.store(1);
        b.slot = slot;
      }
      blocks.push_back(b);
    } else if (choice < 75) {
      retire(random() % blocks.size());
    } else if (choice < 85 && workers > 1) {
      // Read a block another worker published, while it keeps it alive.
      const int other = static_cast<int>(random() % workers);
      if (other == me) continue;
      PublishedSlot& s = table->slots[other * kSlotsPerWorker + static_cast<int>(random() % kSlotsPerWorker)];
      s.readers.fetch_add(1);
      if (s.state.load() == 1) {
        if (!Holds(s.address.load(), s.length.load(), static_cast<uint8_t>(s.pattern.load()))) exit(3);
        table->verified.fetch_add(1);
      }
      s.readers.fetch_sub(1);
    } else {
      // Reallocate an unpublished heap block; the new one must hold the old bytes.
      const size_t k = random() % blocks.size();
      Block& b = blocks[k];
      if (b.slot >= 0 || b.heap > 32000) continue;
      const uint32_t length = 1 + random() % 2000;
      const uint32_t moved = ZORReAlloc(b.heap, b.address, length);
      if (moved == 0) continue;
      if (!Holds(moved, std::min(length, b.length), b.pattern)) exit(3);
      b.address = moved;
      b.length = length;
      memset(At(b.address), b.pattern, b.length);
    }
    table->operations.fetch_add(1, std::memory_order_relaxed);
  }
  while (!blocks.empty()) retire(blocks.size() - 1);
  for (int32_t h : heaps) {
    if (ZORDestroyHeap(h) != 1) return 4;
  }
  return 0;
}
