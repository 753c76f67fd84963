// The one mixing step behind every hash of the program: of texts in the pool, and of rows of
// handles in the joins and the duplicate removal.
#pragma once

#include <cstdint>

namespace hashing {

// 2^64 divided by the golden ratio: an odd constant whose bits look random, so a multiply by
// it spreads every input bit over the upper half of the word.
inline constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

// Takes one more word into the running hash `h`: a multiply-xorshift, cheap on the few words
// a cell's text or a row holds.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * golden;
  return h ^ (h >> 29);
}

// The hash of everything mixed in, its upper and lower halves folded together so that both
// may be used alone.
inline std::uint64_t done(std::uint64_t h) {
  h *= golden;
  return h ^ (h >> 32);
}

}  // namespace hashing
