// Where the arena lives: read from the environment by the device alone.
//   PAGELODE_ARENA    name of the shared-memory object (default: one per user)
//   PAGELODE_BASE     the address it is mapped at in every process
//   PAGELODE_SIZE     its size in bytes (K, M and G suffixes accepted)
//   PAGELODE_WAIT_MS  how long one call of the library waits, all its waits
//                     together, for the arena's lock or for a peer that is
//                     making the arena (default 10 s; platform/call_bound.h)
#pragma once

#include <cstdint>
#include <string>

namespace zavozi95::pagelode {

// Below the 2 GiB that address sanitizers leave to a program, clear of where
// executables, their heaps and Valgrind's own code usually lie.
inline constexpr uint32_t kDefaultBase = 0x20000000u;
#if defined(_WIN32)
// A 32-bit Windows process under Wine has the 128 KiB below 0x40000000 in
// use already: the arena stops at 0x30000000 there.
inline constexpr uint32_t kDefaultSize = 256u << 20;
#else
inline constexpr uint32_t kDefaultSize = 512u << 20;
#endif
inline constexpr uint32_t kSmallestSize = 1u << 20;
inline constexpr uint32_t kDefaultWaitMilliseconds = 10000;

struct ArenaSettings {
  std::string name;  // "/..." as shm_open takes it
  uint32_t base;
  uint32_t size;
  uint32_t wait_milliseconds;
};

// Reads the settings; on a bad setting answers false with the reason.
bool ReadArenaSettings(ArenaSettings* settings, std::string* why);

// A setting's number: decimal digits, or 0x and hex digits, with an
// optional K, M or G; nothing else (no sign, no blank, no overflow of 32
// bits). False for anything else.
bool ParseSettingNumber(const char* text, bool suffix_allowed, uint64_t* value);

}  // namespace zavozi95::pagelode
