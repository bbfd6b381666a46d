// Where the arena lives: read from the environment by the device alone.
//   PAGELODE_ARENA  name of the shared-memory object (default: one per user)
//   PAGELODE_BASE   the address it is mapped at in every process
//   PAGELODE_SIZE   its size in bytes (K, M and G suffixes accepted)
#pragma once

#include <cstdint>
#include <string>

namespace zavozi95::pagelode {

// Below the 2 GiB that address sanitizers leave to a program, clear of where
// executables, their heaps and Valgrind's own code usually lie.
inline constexpr uint32_t kDefaultBase = 0x20000000u;
inline constexpr uint32_t kDefaultSize = 512u << 20;
inline constexpr uint32_t kSmallestSize = 1u << 20;

struct ArenaSettings {
  std::string name;  // "/..." as shm_open takes it
  uint32_t base;
  uint32_t size;
};

// Reads the settings; on a bad setting answers false with the reason.
bool ReadArenaSettings(ArenaSettings* settings, std::string* why);

}  // namespace zavozi95::pagelode
