// zavozi95.hpp - a C++ layer over the C interface of zavozi95.h (C++17).
//
//   zor::Heap heap(65000, HEAP_ATTR_GROW);                 // destroyed with the object
//   using Numbers = std::vector<int, zor::HeapAllocator<int>>;
//   auto* v = heap.construct_named<Numbers>("numbers", zor::HeapAllocator<int>(heap));
//   v->push_back(42);                                      // elements live in shared memory
//   ...and in any other process of the user:
//   const auto* seen = zor::find<Numbers>("numbers");      // nullptr until published
//
// Blocks carry a 3-byte header, so a block's payload has no alignment of its
// own. Types that need alignment are placed in aligned storage inside a larger
// block: allocate<T>() and HeapAllocator<T> do that for you (they ask for
// sizeof(T) * n + alignof(T) bytes: the room, one byte that records how far
// the room lies from the block's start, and padding), and deallocate() finds
// the block again from that byte. Raw blocks (allocate_bytes) are unaligned;
// copy multi-byte values in and out with memcpy.
//
// A block larger than one segment of the heap can hold (zorx_largest_block;
// at most 65 276 bytes) is taken as a page block (HEAP_ID_PAGES) instead, and
// freed there: callers see no difference. Once the heaps of the process can
// take no more segments (953 of the largest size: their descriptors fill the
// process's root segment), a heap's blocks come from page blocks of 1 MiB
// carved into size classes (detail::PagePool), up to the arena's size.
//
// Locks between processes: zor::Mutex (robust) and zor::SharedMutex (readers
// and writers, neither starves), placed in blocks like any object.
//
// Sharing: every block has the same address in every process, so a container
// built in a heap can be read in place by any process of the user. Only the
// process that made a heap allocates and frees in it: a HeapAllocator holds
// nothing but the heap's number, and refuses (zor::Error) to allocate for a
// container that lies in another process's block, or in a heap this process
// does not hold. A container another process made is for reading: change
// only what needs no allocation, and never free from it.
//
// Threads: any thread may use a Heap and its allocators; the calls of one
// process are serialised (one at a time), and a heap belongs to the process
// that made it: other processes read and write its blocks, never allocate or
// free in it.
#ifndef ZAVOZI95_HPP
#define ZAVOZI95_HPP

#if __cplusplus < 201703L
#error "zavozi95.hpp needs C++17 or later (zavozi95.h alone works from C89 and C++11)"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "zavozi95.h"
#include "zavozi95_checked.hpp"

namespace zor {

using Flat = ZORFlat;
using Far = ZORFar;

// What failed. For the engine's failures: the operation code, the error code
// and the library's text. For refusals of this layer and of the name
// directory: the text, with operation and code 0.
class Error : public std::runtime_error {
 public:
  Error(std::uint32_t operation, std::int32_t code)
      : std::runtime_error(Describe(operation, code)), operation_(operation), code_(code) {}
  explicit Error(const std::string& text) : std::runtime_error("zavozi95: " + text), operation_(0), code_(0) {}
  std::uint32_t operation() const noexcept { return operation_; }
  std::int32_t code() const noexcept { return code_; }

  // The last operation and error, as ZORGetLastError hands them out.
  static Error Last() {
    ZORLastError why{0, 0};
    ZORGetLastError(&why);
    return Error(why.last_operation, why.last_error);
  }

 private:
  // The message id of an error code, as the library's reports choose it for
  // a user heap.
  static const char* TextOf(std::int32_t code) {
    std::uint32_t id = ZOR_TEXT_ID_OTHER_ERROR;
#define ZOR_HPP_TEXT_ID(c, i) \
  if (code == (c)) id = (i);
    ZOR_ERROR_TEXT_IDS(ZOR_HPP_TEXT_ID)
#undef ZOR_HPP_TEXT_ID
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

// What a container's allocator throws when memory cannot be had: a
// std::bad_alloc, as containers expect, that says why and what to change.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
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

// The largest segment the C interface makes; it keeps only the low 16 bits
// of a segment size, and rounds up to 256-byte units.
inline constexpr std::uint32_t kLargestSegmentSize = 65280;

namespace detail {

inline std::string HeapText(std::int32_t heap) { return "heap " + std::to_string(heap); }

// What one process's heaps can hold: every segment's descriptor lives in the
// process's one root segment, which has room for this many segments of the
// largest size. Past it, a heap's small blocks come from a PagePool.
inline constexpr std::uint32_t kSegmentsPerProcess = 953;
inline constexpr std::uint32_t kLargestSegmentPayload = 65024;

inline std::string ReachText(std::int32_t heap) {
  return HeapText(heap) + " can take no more segments: the heaps of one process hold at most " +
         std::to_string(kSegmentsPerProcess) + " segments of " + std::to_string(kLargestSegmentPayload) +
         " bytes (about 62 MB), and the page blocks that serve its containers past that could not be had "
         "either, so the arena is full: make it larger (PAGELODE_SIZE, for every process of the arena) or free "
         "what is no longer needed";
}

// Small blocks for a heap past its reach, carved out of page blocks of 1 MiB:
// one size class per chunk, slots 16-byte aligned. What is free and what is
// live is kept here, in this process's memory, never in the chunks, so no
// word another process can write decides where a block is handed out, and a
// block freed twice is freed once.
class PagePool {
 public:
  explicit PagePool(std::int32_t heap) : heap_(heap) {}
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  static constexpr std::uint32_t kChunkBytes = (1u << 20) - 64;  // with the page block's header: 256 pages
  static constexpr std::uint32_t kLargestSlot = 16384;           // larger: a page block of its own

  // Throws zor::Error when no page block can be had.
  void* Allocate(std::size_t size) {
    if (size > kLargestSlot) return OwnPageBlock(size);
    const std::uint32_t slot = SlotBytes(static_cast<std::uint32_t>(size));
    std::lock_guard<std::mutex> hold(mutex_);
    SizeClass& c = classes_[slot];
    Flat p = 0;
    if (!c.free.empty()) {
      p = c.free.back();
      c.free.pop_back();
    } else {
      if (c.fresh == nullptr || c.fresh->next == c.fresh->end) c.fresh = NewChunk(slot);
      p = c.fresh->next;
      c.fresh->next += slot;
    }
    Chunk& chunk = ChunkOf(p)->second;
    const std::uint32_t index = (p - chunk.first) / slot;
    chunk.live[index / 64] |= std::uint64_t{1} << (index % 64);
    return to_pointer(p);
  }

  // False when `p` lies in none of its chunks.
  bool Free(void* block) noexcept {
    const Flat p = to_flat(block);
    std::lock_guard<std::mutex> hold(mutex_);
    const auto at = ChunkOf(p);
    if (at == chunks_.end()) return false;
    Chunk& chunk = at->second;
    if (p < chunk.first || (p - chunk.first) % chunk.slot != 0) return true;  // no block starts there
    const std::uint32_t index = (p - chunk.first) / chunk.slot;
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if (index / 64 >= chunk.live.size() || (chunk.live[index / 64] & bit) == 0) return true;  // not live
    chunk.live[index / 64] &= ~bit;
    classes_[chunk.slot].free.push_back(p);
    return true;
  }

  // Gives every chunk back (with the heap: its containers are gone).
  void Release() noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& entry : chunks_) ZORFree(HEAP_ID_PAGES, entry.first);
    chunks_.clear();
    classes_.clear();
  }

 private:
  struct Chunk {
    Flat first;  // the first slot
    Flat next;   // the first slot never handed out
    Flat end;    // past the last whole slot
    std::uint32_t slot;
    std::vector<std::uint64_t> live;
  };
  struct SizeClass {
    Chunk* fresh = nullptr;
    std::vector<Flat> free;
  };

  // 16-byte steps up to 256, then four steps to each power of two.
  static std::uint32_t SlotBytes(std::uint32_t size) {
    if (size <= 256) return size <= 16 ? 16 : (size + 15) & ~15u;
    std::uint32_t power = 256;
    while (power * 2 < size) power *= 2;
    const std::uint32_t step = power / 4;
    return (size + step - 1) / step * step;
  }

  // The chunk whose page block starts at or below `p`; end() when `p` lies
  // in none.
  std::map<Flat, Chunk>::iterator ChunkOf(Flat p) {
    auto at = chunks_.upper_bound(p);
    if (at == chunks_.begin()) return chunks_.end();
    --at;
    return p - at->first < kChunkBytes ? at : chunks_.end();
  }

  Chunk* NewChunk(std::uint32_t slot) {
    const Flat block = ZORAlloc(HEAP_ID_PAGES, kChunkBytes);
    if (block == 0) throw Error(ReachText(heap_));
    Chunk chunk;
    chunk.first = (block + 15) & ~Flat{15};
    chunk.slot = slot;
    const std::uint32_t slots = (kChunkBytes - (chunk.first - block)) / slot;
    chunk.next = chunk.first;
    chunk.end = chunk.first + slots * slot;
    chunk.live.assign((slots + 63) / 64, 0);
    return &chunks_.emplace(block, std::move(chunk)).first->second;
  }

  void* OwnPageBlock(std::size_t size) {
    if (size > UINT32_MAX) throw Error(std::to_string(size) + " bytes do not fit a 32-bit block size");
    const Flat p = ZORAlloc(HEAP_ID_PAGES, static_cast<std::uint32_t>(size));
    if (p == 0) throw Error(ReachText(heap_));
    return to_pointer(p);
  }

  std::int32_t heap_;
  std::mutex mutex_;
  std::map<Flat, Chunk> chunks_;  // by the page block's address
  std::map<std::uint32_t, SizeClass> classes_;
};

// The pool of each heap of this process that has met its reach; private to
// the process, and forgotten in a forked child, whose heaps are its own.
inline std::atomic<PagePool*> g_page_pools[ZOR_LAST_USER_HEAP + 1];

inline PagePool* PoolOf(std::int32_t heap) noexcept {
  return heap >= ZOR_FIRST_USER_HEAP && heap <= ZOR_LAST_USER_HEAP ? g_page_pools[heap].load(std::memory_order_acquire)
                                                                  : nullptr;
}

inline void ForgetPoolsInChild() {
  for (auto& pool : g_page_pools) pool.store(nullptr, std::memory_order_relaxed);  // the parent's: not freed here
}

inline PagePool* StartPool(std::int32_t heap) {
#if defined(__unix__) || defined(__APPLE__)
  static const bool watching = (pthread_atfork(nullptr, nullptr, ForgetPoolsInChild), true);
  (void)watching;
#endif
  PagePool* fresh = new PagePool(heap);
  PagePool* expected = nullptr;
  if (!g_page_pools[heap].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread of this process started it first
    return expected;
  }
  return fresh;
}

inline void DropPool(std::int32_t heap) noexcept {
  if (heap < ZOR_FIRST_USER_HEAP || heap > ZOR_LAST_USER_HEAP) return;
  if (PagePool* pool = g_page_pools[heap].exchange(nullptr, std::memory_order_acq_rel)) {
    pool->Release();
    delete pool;
  }
}

// A block of `size` bytes for `heap`: in the heap while one of its segments
// holds it, else a page block of its own. Once the heaps of the process can
// take no more segments, the heap's blocks come from its PagePool. Throws
// zor::Error.
inline void* AllocateBlock(std::int32_t heap, std::size_t size) {
  if (size > UINT32_MAX) throw Error(std::to_string(size) + " bytes do not fit a 32-bit block size");
  const std::uint32_t largest = zorx_largest_block(heap);
  if (largest == 0) {
    throw Error(HeapText(heap) + " is no heap of this process: only the process that made a heap allocates and "
                "frees in it");
  }
  if (size <= largest) {
    if (PagePool* pool = PoolOf(heap)) return pool->Allocate(size);
  }
  const std::int32_t channel = size <= largest ? heap : HEAP_ID_PAGES;
  const Flat p = ZORAlloc(channel, static_cast<std::uint32_t>(size));
  if (p != 0) return to_pointer(p);
  ZORLastError why{0, 0};
  ZORGetLastError(&why);
  // The root segment has no room for another segment's descriptor.
  if (channel == heap && why.last_error == ZOR_ERR_MEMORY) return StartPool(heap)->Allocate(size);
  if (channel == HEAP_ID_PAGES && why.last_error == ZOR_ERR_MEMORY) {
    throw Error("a page block of " + std::to_string(size) + " bytes cannot be had: the arena is full; make it "
                "larger (PAGELODE_SIZE, for every process of the arena) or free what is no longer needed");
  }
  throw Error(why.last_operation, why.last_error);
}

// Gives a block back through the channel that holds it. A block that no heap
// of this process holds (another process's) is left alone: freeing it here
// would fail, and cannot be reported from a destructor.
inline void FreeBlock(std::int32_t heap, void* p) noexcept {
  if (p == nullptr) return;
  if (PagePool* pool = PoolOf(heap); pool != nullptr && pool->Free(p)) return;
  const std::int32_t holder = zorx_heap_of(to_flat(p));
  if (holder == heap || holder == HEAP_ID_PAGES) ZORFree(holder, to_flat(p));
}

// Room of `bytes` aligned to `alignment` (a power of two up to 128) inside a
// block; the byte before the room records how far it lies from the block.
inline void* AllocateAligned(std::int32_t heap, std::size_t bytes, std::size_t alignment) {
  if (alignment == 0 || alignment > 128 || (alignment & (alignment - 1)) != 0) {
    throw Error("alignment " + std::to_string(alignment) + " is not a power of two up to 128");
  }
  std::size_t total = 0;  // room + shift byte + padding
  if (!checked_add(bytes, alignment, &total)) throw Error(std::to_string(bytes) + " bytes and their alignment overflow");
  auto* block = static_cast<unsigned char*>(AllocateBlock(heap, total));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + 1;
  const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  unsigned char* room = reinterpret_cast<unsigned char*>(aligned);
  room[-1] = static_cast<unsigned char>(room - block);
  return room;
}

inline void FreeAligned(std::int32_t heap, void* room) noexcept {
  if (room == nullptr) return;
  auto* p = static_cast<unsigned char*>(room);
  FreeBlock(heap, p - p[-1]);
}

// sizeof(T) * count, or zor::Error when it does not fit.
template <typename T>
std::size_t BytesFor(std::size_t count) {
  std::size_t bytes = 0;
  if (!checked_mul(count, sizeof(T), &bytes)) {
    throw Error(std::to_string(count) + " objects of " + std::to_string(sizeof(T)) + " bytes overflow a size");
  }
  return bytes;
}

inline std::string NameResultText(std::int32_t result, const char* name) {
  const std::string quoted = std::string("'") + (name != nullptr ? name : "(null)") + "'";
  switch (result) {
    case ZORX_BAD_NAME: return "the name " + quoted + " is not 1 to 63 printable ASCII characters";
    case ZORX_NAME_TAKEN:
      return "the name " + quoted + " is held by a running process, or kept by one that ended; withdraw it first";
    case ZORX_DIRECTORY_FULL: return "the arena's name directory is full (1024 names)";
    case ZORX_NOT_YOUR_BLOCK:
      return "the block for " + quoted + " lies in no block of this process: publish blocks of your own heaps";
    case ZORX_NOT_YOUR_NAME: return "the name " + quoted + " belongs to another running process";
    case ZORX_NOT_FOUND: return "no block is published as " + quoted;
    case ZORX_NO_ARENA: return "the page provider's arena cannot be used, so no name can be kept";
    default: return "the name directory answered " + std::to_string(result) + " for " + quoted;
  }
}

}  // namespace detail

// Publishes `object` (in a block of this process) under `name` for every
// process of the user; throws zor::Error when the name cannot be had.
inline void publish(const char* name, const void* object) {
  const std::int32_t result = zorx_publish(name, to_flat(object));
  if (result != ZORX_DONE) throw Error(detail::NameResultText(result, name));
}

// The same, kept: the name and every heap and page block of this process
// outlive it, until any process withdraws the name.
inline void publish_kept(const char* name, const void* object) {
  const std::int32_t result = zorx_publish_kept(name, to_flat(object));
  if (result != ZORX_DONE) throw Error(detail::NameResultText(result, name));
}

// The object published under `name` by a process that still runs, or kept by
// one that ended; nullptr when there is none. Reading it needs nothing else:
// the arena is mapped, and this process holds its publisher's memory until
// it calls release(name) or ends.
template <typename T>
T* find(const char* name) noexcept {
  return to_pointer<T>(zorx_find(name));
}

// Lets go of what find(name) held: false when this process holds nothing
// under that name. Nothing it found under the name may be read after it.
inline bool release(const char* name) noexcept { return zorx_release(name) == ZORX_DONE; }

// Withdraws a name this process published: false when there is no such
// name; throws zor::Error when another running process holds it.
inline bool withdraw(const char* name) {
  const std::int32_t result = zorx_withdraw(name);
  if (result == ZORX_NOT_FOUND) return false;
  if (result != ZORX_DONE) throw Error(detail::NameResultText(result, name));
  return true;
}

// Readies this process's descriptor table for far bases it did not get from
// ZORFlatToFar (page blocks' headers, another process's blocks): the number
// of live selectors it holds now; 0 where the system keeps no such table.
inline std::int32_t install_selectors() noexcept { return zorx_install_selectors(); }

// A heap of this process, destroyed with the object; move-only.
class Heap {
 public:
  // Segments of `segment_size` bytes (1 to 65 280; the engine rounds up to
  // 256-byte units); a larger size is refused with zor::Error rather than
  // cut to its low 16 bits as the C interface must.
  explicit Heap(std::uint32_t segment_size = 65000, std::uint32_t attributes = HEAP_ATTR_GROW)
      : number_(Create(segment_size, attributes)) {}
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  Heap(Heap&& other) noexcept
      : number_(std::exchange(other.number_, -1)), kept_(std::exchange(other.kept_, false)) {}
  Heap& operator=(Heap&& other) noexcept {
    if (this != &other) {
      reset();
      number_ = std::exchange(other.number_, -1);
      kept_ = std::exchange(other.kept_, false);
    }
    return *this;
  }
  ~Heap() { reset(); }

  std::int32_t number() const noexcept { return number_; }

  // Leaves the heap in place when the object goes: it is not destroyed, so
  // that what it holds stays after this process ends, for a name published
  // with publish_kept (construct_kept calls it). The heap serves as before.
  void keep() noexcept { kept_ = true; }

  // An unaligned block of `size` bytes (a page block when one segment cannot
  // hold it); throws zor::Error when none can be had.
  void* allocate_bytes(std::size_t size) { return detail::AllocateBlock(number_, size); }
  // A block of `size` bytes of this heap at a new address, with the old
  // contents; the old block is freed. Both must fit one segment of the heap
  // (for larger data, allocate anew and copy). Throws zor::Error, and the
  // old block stays, on failure.
  void* reallocate_bytes(void* p, std::uint32_t size) {
    if (size > zorx_largest_block(number_) || zorx_heap_of(to_flat(p)) != number_) {
      throw Error("reallocate_bytes moves blocks within one segment of " + detail::HeapText(number_) +
                  "; allocate a new block and copy for anything larger");
    }
    const Flat q = ZORReAlloc(number_, to_flat(p), size);
    if (q == 0) throw Error::Last();
    return to_pointer(q);
  }
  void deallocate_bytes(void* p) noexcept { detail::FreeBlock(number_, p); }

  // Aligned room for `count` objects of T (not constructed).
  template <typename T>
  T* allocate(std::size_t count = 1) {
    return static_cast<T*>(allocate_aligned(detail::BytesFor<T>(count), alignof(T)));
  }
  template <typename T>
  void deallocate(T* p) noexcept {
    deallocate_aligned(p);
  }

  // Room of `bytes` aligned to `alignment` (a power of two up to 128).
  void* allocate_aligned(std::size_t bytes, std::size_t alignment) {
    return detail::AllocateAligned(number_, bytes, alignment);
  }
  void deallocate_aligned(void* room) noexcept { detail::FreeAligned(number_, room); }

  // A T made from `args` in this heap, and its destruction.
  template <typename T, typename... Args>
  T* construct(Args&&... args) {
    T* room = allocate<T>();
    try {
      return new (room) T(std::forward<Args>(args)...);
    } catch (...) {
      deallocate(room);
      throw;
    }
  }
  template <typename T>
  void destroy(T* object) noexcept {
    if (object == nullptr) return;
    object->~T();
    deallocate(object);
  }

  // A T made in this heap and published under `name` (see zor::publish):
  // other processes find it with zor::find<T>(name). Nothing is left behind
  // when the name cannot be had.
  template <typename T, typename... Args>
  T* construct_named(const char* name, Args&&... args) {
    return ConstructPublished<T>(false, name, std::forward<Args>(args)...);
  }
  // The same, published with publish_kept, and the heap kept (keep()): the
  // object and everything of this process outlive it until any process
  // withdraws the name.
  template <typename T, typename... Args>
  T* construct_kept(const char* name, Args&&... args) {
    T* object = ConstructPublished<T>(true, name, std::forward<Args>(args)...);
    keep();
    return object;
  }
  // Withdraws the name and destroys the object published under it.
  template <typename T>
  void destroy_named(const char* name, T* object) {
    withdraw(name);
    destroy(object);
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
  static std::int32_t Create(std::uint32_t segment_size, std::uint32_t attributes) {
    if (segment_size > kLargestSegmentSize) {
      throw Error("segments of " + std::to_string(segment_size) + " bytes cannot be made: a segment holds at most " +
                  std::to_string(kLargestSegmentSize) + " bytes; larger blocks go to page blocks by themselves");
    }
    const std::int32_t number = ZORCreateHeap(segment_size, attributes);
    if (number < ZOR_FIRST_USER_HEAP) throw Error::Last();
    return number;
  }
  void reset() noexcept {
    if (!kept_) {
      detail::DropPool(number_);
      if (number_ >= ZOR_FIRST_USER_HEAP) ZORDestroyHeap(number_);
    }
    number_ = -1;
    kept_ = false;
  }
  template <typename T, typename... Args>
  T* ConstructPublished(bool kept, const char* name, Args&&... args) {
    T* object = construct<T>(std::forward<Args>(args)...);
    try {
      if (kept) {
        publish_kept(name, object);
      } else {
        publish(name, object);
      }
    } catch (...) {
      destroy(object);
      throw;
    }
    return object;
  }

  std::int32_t number_;
  bool kept_ = false;
};

// A standard allocator over a heap, so that containers can live in shared
// memory and be read in place by other processes:
//   std::vector<int, zor::HeapAllocator<int>> v{zor::HeapAllocator<int>(heap)};
// It holds only the heap's number, which means the same in every process.
// Throws zor::Error when asked to allocate for a container in another
// process's block or for a heap this process does not hold, zor::OutOfMemory
// (a std::bad_alloc that says why) when the heap refuses. Past the segments
// one process's heaps can hold, it goes on in page blocks by itself, up to
// the arena's size.
template <typename T>
class HeapAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit HeapAllocator(const Heap& heap) noexcept : heap_(heap.number()), maker_(zorx_process_token()) {}
  explicit HeapAllocator(std::int32_t heap_number) noexcept : heap_(heap_number), maker_(zorx_process_token()) {}
  template <typename U>
  HeapAllocator(const HeapAllocator<U>& other) noexcept : heap_(other.heap_number()), maker_(other.maker_token()) {}

  T* allocate(std::size_t n) {
    RefuseForeignContainer();
    std::size_t bytes = 0;
    if (!checked_mul(n, sizeof(T), &bytes)) throw std::bad_array_new_length();
    try {
      return static_cast<T*>(detail::AllocateAligned(heap_, bytes, alignof(T)));
    } catch (const Error& e) {
      if (zorx_largest_block(heap_) == 0) throw;  // not this process's heap: the text says so
      throw OutOfMemory(e.what());
    }
  }
  void deallocate(T* p, std::size_t) noexcept { detail::FreeAligned(heap_, p); }

  std::int32_t heap_number() const noexcept { return heap_; }
  // The process that made this allocator (zorx_process_token): a heap
  // number alone means another heap in every process.
  std::uint32_t maker_token() const noexcept { return maker_; }
  template <typename U>
  bool operator==(const HeapAllocator<U>& other) const noexcept {
    return heap_ == other.heap_number() && maker_ == other.maker_token();
  }
  template <typename U>
  bool operator!=(const HeapAllocator<U>& other) const noexcept {
    return !(*this == other);
  }

 private:
  // A container keeps its allocator inside itself: an allocator that lies
  // in another process's block belongs to a container that process made.
  // (One above 4 GiB is private memory of this process: no need to ask.)
  // A copy of it elsewhere (a container's temporary on this process's
  // stack, as shrink_to_fit or a copy makes) still names the maker, whose
  // heap number here would be another heap of this process, or none.
  void RefuseForeignContainer() const {
    const Flat self = to_flat(this);
    if (maker_ != zorx_process_token() || (self != 0 && zorx_holder(self) == ZORX_HELD_ELSEWHERE)) {
      throw Error("this container lies in a block of another process (" + detail::HeapText(heap_) +
                  " there); only that process may allocate or free for it: read it here, or copy it into a heap "
                  "of your own");
    }
  }

  std::int32_t heap_;
  std::uint32_t maker_;
};

namespace detail {

// The longest wait the C functions take at once, in whole milliseconds
// rounded up, so that a deadline is never met early.
template <typename Rep, typename Period>
std::int32_t WaitMilliseconds(const std::chrono::duration<Rep, Period>& wait) {
  if (wait <= wait.zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms < INT32_MAX ? static_cast<std::int32_t>(ms) : INT32_MAX - 1;
}

template <typename Clock, typename Duration, typename Attempt>
bool TryUntil(const std::chrono::time_point<Clock, Duration>& deadline, Attempt attempt) {
  for (;;) {
    const std::int32_t ms = WaitMilliseconds(deadline - Clock::now());
    if (attempt(ms)) return true;
    if (ms == 0 || Clock::now() >= deadline) return false;
  }
}

inline std::string LockResultText(const char* what, std::int32_t result) {
  switch (result) {
    case ZORX_LOCK_UNRECOVERABLE:
      return std::string(what) + " is unrecoverable: a holder ended inside it and the next one left it without "
             "marking it consistent; make a new one";
    case ZORX_LOCK_BAD_ADDRESS: return std::string(what) + " lies at no initialised lock";
    case ZORX_LOCK_NOT_HELD: return std::string(what) + " is not held by this process";
    case ZORX_LOCK_NO_OWNER:
      return std::string(what) + " cannot be taken: this process cannot be named to the page provider's arena";
    default: return std::string(what) + " answered " + std::to_string(result);
  }
}

}  // namespace detail

// A mutex between processes, for a block of shared memory:
//   auto* m = heap.construct<zor::Mutex>();          // aligned by the layer
//   zor::publish("index-lock", m);
//   ...in any process:  std::lock_guard<zor::Mutex> hold(*zor::find<zor::Mutex>("index-lock"));
// Its holder is a process (threads of one process share a hold; none may
// lock again what its process holds). It is robust: when the holder ends
// inside, the next locker gets it with owner_died() true; it mends what the
// mutex guards and calls consistent(). Unlocked without that, the mutex is
// unrecoverable, and lock() throws zor::Error from then on.
// Its 16 bytes are the same for 32-bit and 64-bit processes.
class alignas(ZORX_LOCK_ALIGNMENT) Mutex {
 public:
  Mutex() {
    const std::int32_t result = zorx_mutex_init(words_);
    if (result != ZORX_LOCKED) throw Error(detail::LockResultText("the mutex", result));
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    const std::int32_t result = zorx_mutex_lock(words_, ZORX_WAIT_FOREVER);
    if (result != ZORX_LOCKED && result != ZORX_LOCK_OWNER_DIED) throw Error(detail::LockResultText("the mutex", result));
  }
  bool try_lock() { return attempt(0); }
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    return detail::TryUntil(deadline, [this](std::int32_t ms) { return attempt(ms); });
  }
  void unlock() noexcept { zorx_mutex_unlock(words_); }

  // While this process holds it: whether it was taken from a holder that
  // ended inside and has not been marked consistent since.
  bool owner_died() const noexcept { return __atomic_load_n(&words_[1], __ATOMIC_ACQUIRE) == 1; }
  // What it guards is whole again: the next holders get it as usual.
  void consistent() {
    const std::int32_t result = zorx_mutex_consistent(words_);
    if (result != ZORX_LOCKED) throw Error(detail::LockResultText("the mutex", result));
  }

 private:
  bool attempt(std::int32_t ms) {
    const std::int32_t result = zorx_mutex_lock(words_, ms);
    if (result == ZORX_LOCKED || result == ZORX_LOCK_OWNER_DIED) return true;
    if (result == ZORX_LOCK_TIMEOUT) return false;
    throw Error(detail::LockResultText("the mutex", result));
  }

  std::uint32_t words_[ZORX_MUTEX_BYTES / 4];
};

// A reader-writer lock between processes (std::shared_lock and
// std::unique_lock work with it), placed like zor::Mutex. Neither side
// starves: while a writer waits, new readers wait behind it, and when a
// writer leaves, every reader that waited goes in before the next writer.
// A writer that ends while holding it is let go, so the others go on, and so
// are the reads of a process that ends inside (of the first 12 reader
// processes at a time; past those, a read stays held and only the timed
// forms tell). What a dying writer left half made is for the readers to
// judge: data that must be mended belongs under a zor::Mutex.
// Its 152 bytes are the same for 32-bit and 64-bit processes.
class alignas(ZORX_LOCK_ALIGNMENT) SharedMutex {
 public:
  SharedMutex() {
    const std::int32_t result = zorx_shared_mutex_init(words_);
    if (result != ZORX_LOCKED) throw Error(detail::LockResultText("the shared mutex", result));
  }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() { Check(zorx_shared_mutex_lock(words_, ZORX_WAIT_FOREVER)); }
  bool try_lock() { return Check(zorx_shared_mutex_lock(words_, 0)); }
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    return detail::TryUntil(deadline, [this](std::int32_t ms) { return Check(zorx_shared_mutex_lock(words_, ms)); });
  }
  void unlock() noexcept { zorx_shared_mutex_unlock(words_); }

  void lock_shared() { Check(zorx_shared_mutex_lock_shared(words_, ZORX_WAIT_FOREVER)); }
  bool try_lock_shared() { return Check(zorx_shared_mutex_lock_shared(words_, 0)); }
  template <typename Rep, typename Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_shared_until(std::chrono::steady_clock::now() + wait);
  }
  template <typename Clock, typename Duration>
  bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    return detail::TryUntil(deadline,
                            [this](std::int32_t ms) { return Check(zorx_shared_mutex_lock_shared(words_, ms)); });
  }
  void unlock_shared() noexcept { zorx_shared_mutex_unlock_shared(words_); }

 private:
  static bool Check(std::int32_t result) {
    if (result == ZORX_LOCKED || result == ZORX_LOCK_OWNER_DIED) return true;
    if (result == ZORX_LOCK_TIMEOUT) return false;
    throw Error(detail::LockResultText("the shared mutex", result));
  }

  std::uint32_t words_[ZORX_SHARED_MUTEX_BYTES / 4];
};

static_assert(sizeof(Mutex) == ZORX_MUTEX_BYTES && sizeof(SharedMutex) == ZORX_SHARED_MUTEX_BYTES,
              "the locks are their C records");

}  // namespace zor

#endif  // ZAVOZI95_HPP
