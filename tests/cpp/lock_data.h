// What the lock tests share between processes: a mutex, a reader-writer
// lock, and two words that the one who holds a lock keeps equal.
#pragma once

#include <cstdint>

#include "zavozi95.hpp"

struct LockedPair {
  zor::Mutex mutex;
  zor::SharedMutex shared;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
