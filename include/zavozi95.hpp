// zavozi95.hpp - a C++ layer over the C interface of zavozi95.h.
//
//   zor::Heap heap(65000, HEAP_ATTR_GROW);          // destroyed with the object
//   int* n = heap.allocate<int>();                   // a real pointer, the same in every process
//   zor::Flat where = zor::to_flat(n);               // hand this value to another process
//   std::vector<int, zor::HeapAllocator<int>> v(zor::HeapAllocator<int>(heap));
//
// Blocks carry a 3-byte header, so a block's payload has no alignment of its
// own. Types that need alignment are placed in aligned storage inside a larger
// block: allocate<T>() and HeapAllocator<T> do that for you (they ask for
// sizeof(T) * n + alignof(T) - 1 bytes plus one byte that records how far the
// object was moved), and deallocate() finds the block again from that byte.
// Raw blocks (allocate_bytes) are unaligned; copy multi-byte values in and out
// with memcpy.
#ifndef ZAVOZI95_HPP
#define ZAVOZI95_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "zavozi95.h"

namespace zor {

using Flat = ZORFlat;
using Far = ZORFar;

// What failed: the operation code, the error code and the library's text.
class Error : public std::runtime_error {
 public:
  Error(std::uint32_t operation, std::int32_t code)
      : std::runtime_error(Describe(operation, code)), operation_(operation), code_(code) {}
  std::uint32_t operation() const noexcept { return operation_; }
  std::int32_t code() const noexcept { return code_; }

  // The last operation and error, as ZORGetLastError hands them out (0, 0
  // before the engine has started).
  static Error Last() {
    ZORLastError why{0, 0};
    ZORGetLastError(&why);
    return Error(why.last_operation, why.last_error);
  }

 private:
  static const char* TextOf(std::int32_t code) {
    struct Entry {
      std::int32_t code;
      std::uint32_t id;
    };
    static const Entry kIds[] = {{1, 32605}, {2, 32607}, {3, 32608}, {4, 32609}, {5, 32610}, {6, 32611},
                                 {7, 32612}, {8, 32613}, {9, 32614}, {10, 32615}, {11, 32616}, {12, 32619},
                                 {13, 32620}, {14, 32621}, {15, 32622}, {16, 32623}, {17, 32624},
                                 {18, 32625}, {19, 32626}, {32769, 32627}};
    std::uint32_t id = 32601;
    for (const Entry& e : kIds) {
      if (e.code == code) id = e.id;
    }
    for (const ZORStringEntry* e = zor_string_table; e->text != nullptr; ++e) {
      if (e->id == id) return e->text;
    }
    return "";
  }
  static std::string Describe(std::uint32_t operation, std::int32_t code) {
    return std::string("zavozi95: ") + (code == 0 ? "failed without an error code" : TextOf(code)) +
           " (operation " + std::to_string(operation) + ", error " + std::to_string(code) + ")";
  }

  std::uint32_t operation_;
  std::int32_t code_;
};

inline void* to_pointer(Flat flat) noexcept { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(flat)); }

template <typename T>
inline T* to_pointer(Flat flat) noexcept {
  return static_cast<T*>(to_pointer(flat));
}

// The flat address of a pointer into a block; 0 for a pointer above 4 GiB,
// which no block of the library can be.
inline Flat to_flat(const void* p) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(p);
  return value <= UINT32_MAX ? static_cast<Flat>(value) : 0;
}

// A heap of this process, destroyed with the object; move-only.
class Heap {
 public:
  explicit Heap(std::uint32_t segment_size = 65000, std::uint32_t attributes = HEAP_ATTR_GROW)
      : number_(ZORCreateHeap(segment_size, attributes)) {
    if (number_ < ZOR_FIRST_USER_HEAP) {
      number_ = -1;
      throw Error::Last();
    }
  }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  Heap(Heap&& other) noexcept : number_(std::exchange(other.number_, -1)) {}
  Heap& operator=(Heap&& other) noexcept {
    if (this != &other) {
      reset();
      number_ = std::exchange(other.number_, -1);
    }
    return *this;
  }
  ~Heap() { reset(); }

  std::int32_t number() const noexcept { return number_; }

  // An unaligned block of `size` bytes; throws zor::Error when none can be had.
  void* allocate_bytes(std::uint32_t size) {
    const Flat p = ZORAlloc(number_, size);
    if (p == 0) throw Error::Last();
    return to_pointer(p);
  }
  // A block of `size` bytes at a new address, with the old contents; the old
  // block is freed. Throws zor::Error, and the old block stays, on failure.
  void* reallocate_bytes(void* p, std::uint32_t size) {
    const Flat q = ZORReAlloc(number_, to_flat(p), size);
    if (q == 0) throw Error::Last();
    return to_pointer(q);
  }
  void deallocate_bytes(void* p) noexcept {
    if (p != nullptr) ZORFree(number_, to_flat(p));
  }

  // Aligned room for `count` objects of T (not constructed).
  template <typename T>
  T* allocate(std::size_t count = 1) {
    return static_cast<T*>(allocate_aligned(sizeof(T) * count, alignof(T)));
  }
  template <typename T>
  void deallocate(T* p) noexcept {
    deallocate_aligned(p);
  }

  // Room of `bytes` aligned to `alignment` (a power of two up to 128) inside
  // a block; the byte before the room records how far it lies from the block.
  void* allocate_aligned(std::size_t bytes, std::size_t alignment) {
    if (alignment == 0 || alignment > 128 || (alignment & (alignment - 1)) != 0) throw std::bad_alloc();
    const std::size_t total = bytes + alignment;  // room + shift byte + padding
    if (total > UINT32_MAX) throw std::bad_alloc();
    auto* block = static_cast<unsigned char*>(allocate_bytes(static_cast<std::uint32_t>(total)));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + 1;
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    unsigned char* room = reinterpret_cast<unsigned char*>(aligned);
    room[-1] = static_cast<unsigned char>(room - block);
    return room;
  }
  void deallocate_aligned(void* room) noexcept {
    if (room == nullptr) return;
    auto* p = static_cast<unsigned char*>(room);
    deallocate_bytes(p - p[-1]);
  }

  // The far pointer of an address in one of this heap's segments.
  Far to_far(const void* p) const {
    const Far f = ZORFlatToFar(number_, to_flat(p));
    if (f == 0) throw Error::Last();
    return f;
  }
  void* from_far(Far f) const {
    const Flat p = ZORFarToFlat(number_, f);
    if (p == 0) throw Error::Last();
    return to_pointer(p);
  }

 private:
  void reset() noexcept {
    if (number_ >= ZOR_FIRST_USER_HEAP) ZORDestroyHeap(number_);
    number_ = -1;
  }

  std::int32_t number_;
};

// A standard allocator over a Heap, so that containers can live in shared
// memory: std::vector<int, zor::HeapAllocator<int>> v{zor::HeapAllocator<int>(heap)};
// Throws std::bad_alloc when the heap refuses. The heap must outlive it.
template <typename T>
class HeapAllocator {
 public:
  using value_type = T;

  explicit HeapAllocator(Heap& heap) noexcept : heap_(&heap) {}
  template <typename U>
  HeapAllocator(const HeapAllocator<U>& other) noexcept : heap_(other.heap()) {}

  T* allocate(std::size_t n) {
    if (n > (UINT32_MAX - alignof(T)) / sizeof(T)) throw std::bad_alloc();
    try {
      return heap_->template allocate<T>(n);
    } catch (const Error&) {
      throw std::bad_alloc();
    }
  }
  void deallocate(T* p, std::size_t) noexcept { heap_->deallocate(p); }

  Heap* heap() const noexcept { return heap_; }
  template <typename U>
  bool operator==(const HeapAllocator<U>& other) const noexcept {
    return heap_ == other.heap();
  }
  template <typename U>
  bool operator!=(const HeapAllocator<U>& other) const noexcept {
    return heap_ != other.heap();
  }

 private:
  Heap* heap_;
};

}  // namespace zor

#endif  // ZAVOZI95_HPP
