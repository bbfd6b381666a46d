// Scans of a few small words at once, where the processor has the lanes for
// it (SSE2); a plain loop with the same answer elsewhere.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zavozi95 {

inline constexpr uint32_t kNoLane = 0xFFFFFFFFu;

// The highest index below `count` (1..32) among the 32 words at `words`
// whose value is at least `wanted`, or kNoLane. All 32 words are read, so
// all 32 must be there; only the first `count` are chosen from. A loop one
// by one ends on a branch that depends on where the answer lies and so
// mispredicts; the lanes compare all 32 without one.
inline uint32_t LastAtLeastAmong32(const uint16_t* words, uint32_t count, uint32_t wanted) {
  if (wanted > 0xFFFF) return kNoLane;
#if defined(__SSE2__)
  // A word is at least `wanted` where `wanted` minus it, saturated at 0, is 0
  // (an unsigned comparison; the signed one of the lanes would rank 0x8000
  // below 0x7FFF).
  const __m128i wanted_lanes = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(wanted)));
  const __m128i zero = _mm_setzero_si128();
  __m128i fits[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words) + i);
    fits[i] = _mm_cmpeq_epi16(_mm_subs_epu16(wanted_lanes, lanes), zero);
  }
  const auto low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(fits[0], fits[1])));
  const auto high = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(fits[2], fits[3])));
  uint32_t mask = low | (high << 16);
  if (count < 32) mask &= (1u << count) - 1;
  if (mask == 0) return kNoLane;
  return 31u - static_cast<uint32_t>(__builtin_clz(mask));
#else
  for (uint32_t i = count; i-- > 0;) {
    if (words[i] >= wanted) return i;
  }
  return kNoLane;
#endif
}

}  // namespace zavozi95
