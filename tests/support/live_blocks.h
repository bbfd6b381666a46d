// The blocks a test holds live, each painted with a byte of its own, so that
// any write the library makes into a block it handed out shows as a changed
// byte, and any block it hands out over a live one shows as an overlap.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>

#include "heap/format.h"

namespace zavozi95::test {

inline constexpr uint32_t kNoByte = 0xFFFFFFFFu;

struct LiveBlock {
  int32_t heap = 0;   // the heap or channel that owns it, where a test has more than one
  uint32_t size = 0;  // the bytes that must keep the paint
  uint8_t paint = 0;
  // Bytes the test wrote over the paint on purpose (a planted header), from
  // this offset on, kSkippedBytes of them; never read as a change.
  uint32_t skip_at = kNoByte;
  static constexpr uint32_t kSkippedBytes = 9;
};

class LiveBlocks {
 public:
  using Map = std::map<uint32_t, LiveBlock>;  // payload -> block
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  static void Paint(uint32_t payload, uint8_t paint, uint32_t bytes) { memset(BytesAt(payload), paint, bytes); }

  // The first byte of the block that lost its paint, or kNoByte.
  static uint32_t FirstChanged(uint32_t payload, const LiveBlock& b) {
    const uint8_t* bytes = BytesAt(payload);
    for (uint32_t i = 0; i < b.size; ++i) {
      if (bytes[i] != b.paint && (i < b.skip_at || i - b.skip_at >= LiveBlock::kSkippedBytes)) return i;
    }
    return kNoByte;
  }
  static bool Holds(uint32_t payload, const LiveBlock& b) { return FirstChanged(payload, b) == kNoByte; }

  // Paints the block's size (or `painted` bytes, when more of the payload
  // must be overwritten) and keeps it as live.
  void Add(uint32_t payload, const LiveBlock& b, uint32_t painted = kNoByte) {
    Paint(payload, b.paint, painted == kNoByte ? b.size : painted);
    blocks_[payload] = b;
  }
  void Remove(uint32_t payload) { blocks_.erase(payload); }
  iterator Remove(iterator it) { return blocks_.erase(it); }
  template <typename Predicate>
  void RemoveIf(Predicate gone) {
    std::erase_if(blocks_, [&](const Map::value_type& entry) { return gone(entry.first, entry.second); });
  }
  // Marks bytes the test itself writes into a live block.
  void Skip(uint32_t payload, uint32_t at) { blocks_.at(payload).skip_at = at; }

  bool Contains(uint32_t payload) const { return blocks_.count(payload) != 0; }
  const LiveBlock& At(uint32_t payload) const { return blocks_.at(payload); }
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  iterator begin() { return blocks_.begin(); }
  iterator end() { return blocks_.end(); }
  const_iterator begin() const { return blocks_.begin(); }
  const_iterator end() const { return blocks_.end(); }
  iterator Nth(size_t n) { return std::next(blocks_.begin(), static_cast<std::ptrdiff_t>(n)); }

  // The live block whose bytes or header a block of `size` bytes at
  // `payload` (with its header) would share, or 0 when it lies clear.
  uint32_t Overlapping(uint32_t payload, uint32_t size) const {
    for (const auto& [p, b] : blocks_) {
      if (payload < p + b.size + kBlockHeaderBytes && p < payload + size + kBlockHeaderBytes) return p;
    }
    return 0;
  }
  // The first live block that lost its paint, or 0.
  uint32_t FirstDamaged() const {
    for (const auto& [p, b] : blocks_) {
      if (!Holds(p, b)) return p;
    }
    return 0;
  }

 private:
  Map blocks_;
};

}  // namespace zavozi95::test
