#include "platform/low_heap.h"

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "pagelode/settings.h"
#include "platform/address.h"
#include "platform/low_pages.h"
#include "zavozi95_checked.hpp"

namespace zavozi95 {

namespace {

constexpr uint32_t kAlignment = 16;
constexpr uint32_t kChunkBytes = 1u << 20;
constexpr uint32_t kOwnMappingBytes = 256u << 10;  // larger blocks get a mapping of their own
constexpr uint32_t kPageBytes = 4096;

uint32_t RoundUp(uint32_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

// Low memory is taken before the page provider's arena may be mapped (the
// parameter block of the request that makes it comes first), so it keeps
// clear of the range the settings give the arena, whatever its size.
bool InArenaRange(uint64_t at, uint32_t bytes) {
  pagelode::ArenaSettings settings;
  std::string why;
  if (!pagelode::ReadArenaSettings(&settings, &why)) return false;
  return at < uint64_t{settings.base} + settings.size && settings.base < at + bytes;
}

uint32_t MapLow(uint32_t bytes) { return MapLowPages(bytes, InArenaRange); }

struct LowHeap {
  std::mutex lock;
  struct Block {
    uint32_t size;  // as asked for
    LowKind kind;
  };
  std::map<uint32_t, Block> live;
  std::map<uint32_t, uint32_t> own_mappings;    // address -> mapped bytes
  std::map<uint32_t, uint32_t> chunks;          // address -> mapped bytes, shared by small blocks
  std::map<uint32_t, uint32_t> free_by_address; // address -> bytes
  std::set<std::pair<uint32_t, uint32_t>> free_by_size;  // (bytes, address)

  void AddFree(uint32_t address, uint32_t bytes) {
    auto next = free_by_address.lower_bound(address);
    if (next != free_by_address.end() && address + bytes == next->first) {
      bytes += next->second;
      free_by_size.erase({next->second, next->first});
      next = free_by_address.erase(next);
    }
    if (next != free_by_address.begin()) {
      auto before = std::prev(next);
      if (before->first + before->second == address) {
        free_by_size.erase({before->second, before->first});
        address = before->first;
        bytes += before->second;
        free_by_address.erase(before);
      }
    }
    free_by_address[address] = bytes;
    free_by_size.insert({bytes, address});
  }

  uint32_t TakeFree(uint32_t bytes) {
    auto fit = free_by_size.lower_bound({bytes, 0});
    if (fit == free_by_size.end()) {
      const uint32_t chunk = MapLow(kChunkBytes);
      if (chunk == 0) return 0;
      chunks[chunk] = kChunkBytes;
      AddFree(chunk, kChunkBytes);
      fit = free_by_size.lower_bound({bytes, 0});
    }
    const auto [have, address] = *fit;
    free_by_size.erase(fit);
    free_by_address.erase(address);
    if (have > bytes) AddFree(address + bytes, have - bytes);
    return address;
  }
};

LowHeap& Heap() {
  static LowHeap* heap = new LowHeap;  // never destroyed: blocks may be freed during exit
  return *heap;
}

// Bytes a block of `size` occupies in a chunk (a mapping of its own for large ones).
uint32_t Footprint(uint32_t size) { return RoundUp(size, kAlignment); }

}  // namespace

uint32_t LowAlloc(uint32_t bytes, LowKind kind) {
  // Room for rounding up to a page.
  if (uint32_t padded; bytes == 0 || !zor::checked_add(bytes, kPageBytes, &padded)) return 0;
  LowHeap& h = Heap();
  std::lock_guard<std::mutex> guard(h.lock);
  uint32_t address;
  if (bytes >= kOwnMappingBytes) {
    const uint32_t mapped = RoundUp(bytes, kPageBytes);
    address = MapLow(mapped);
    if (address == 0) return 0;
    h.own_mappings[address] = mapped;
  } else {
    address = h.TakeFree(Footprint(bytes));
    if (address == 0) return 0;
    memset(FlatToPointer(address), 0, Footprint(bytes));
  }
  h.live[address] = LowHeap::Block{bytes, kind};
  return address;
}

int32_t LowFree(uint32_t address, LowKind kind) {
  LowHeap& h = Heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto block = h.live.find(address);
  if (address == 0 || block == h.live.end() || block->second.kind != kind) return 0;
  const uint32_t size = block->second.size;
  h.live.erase(block);
  if (auto own = h.own_mappings.find(address); own != h.own_mappings.end()) {
    UnmapLowPages(address, own->second);
    h.own_mappings.erase(own);
  } else {
    h.AddFree(address, Footprint(size));
  }
  return 1;
}

uint32_t LowBlockSize(uint32_t address, LowKind kind) {
  LowHeap& h = Heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto block = h.live.find(address);
  return block == h.live.end() || block->second.kind != kind ? 0 : block->second.size;
}

void ReleaseLowHeap() {
  LowHeap& h = Heap();
  std::lock_guard<std::mutex> guard(h.lock);
  for (const auto& [address, bytes] : h.own_mappings) UnmapLowPages(address, bytes);
  for (const auto& [address, bytes] : h.chunks) UnmapLowPages(address, bytes);
  h.own_mappings.clear();
  h.chunks.clear();
  h.live.clear();
  h.free_by_address.clear();
  h.free_by_size.clear();
}

void HoldLowHeapForFork() { Heap().lock.lock(); }

void ReleaseLowHeapAfterFork() { Heap().lock.unlock(); }

}  // namespace zavozi95
