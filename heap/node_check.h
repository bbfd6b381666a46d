// The one check of a block's tag that reports what it finds: every walk
// and every free checks tags through it, so a damaged node is told the same
// way wherever it is met (the node's payload noted as the offending node,
// then the report against the heap).
#pragma once

#include <cstdint>

#include "heap/format.h"
#include "zavozi95.h"

namespace zavozi95 {

// Notes `offending` as the damaged node and reports `code` against `heap`;
// answers false, so that a check can end with `return ReportDamagedNode(...)`.
// Out of line: only the damaged path pays for it.
bool ReportDamagedNode(int32_t heap, uint32_t offending, int32_t code = ZOR_ERR_NODE_OVERWRITTEN);

// Whether the tag of the block whose header starts at `block` is sound; a bad
// one is reported by the block's payload against `heap`.
inline bool CheckNodeTag(int32_t heap, uint32_t block) {
  if (!TagIsBad(BlockTag(block))) [[likely]] return true;
  return ReportDamagedNode(heap, PayloadOf(block));
}

}  // namespace zavozi95
