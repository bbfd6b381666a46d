// The structure the producer builds and the consumer walks: a linked list
// whose links are flat addresses, valid at the same value in every process.
#pragma once

#include <cstdint>

// The name the producer publishes its first node under.
inline constexpr const char* kSharedListName = "shared-list";

struct SharedNode {
  std::uint32_t next;  // flat address of the next node, 0 at the end
  std::uint32_t value;
  char label[24];
};
