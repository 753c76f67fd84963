// The compiler builtins of the hot loops, behind names of our own, so that a compiler without
// them (a native Windows one) needs changes in this header only.
#pragma once

#include <cstdint>
#include <limits>

#if !defined(__GNUC__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace builtin {

// The overflow checks in plain C++, for a compiler without the builtins. Each returns true
// when the exact result does not fit, and then leaves `out` untouched.
namespace plain {

inline bool addoverflow(std::int64_t a, std::int64_t b, std::int64_t* out) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (b > 0 ? a > max - b : a < min - b) return true;
  *out = a + b;
  return false;
}

inline bool muloverflow(std::int64_t a, std::int64_t b, std::int64_t* out) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Each bound is divided by a factor that cannot be 0 there, and min / -1 never happens:
  // the divisor is positive in three branches, and a < 0 in the fourth.
  const bool over =
      a > 0 ? (b > 0 ? a > max / b : b < min / a) : (b > 0 ? a < min / b : a != 0 && b < max / a);
  if (over) return true;
  *out = a * b;
  return false;
}

}  // namespace plain

// a + b and a * b into `out`; true when the exact result does not fit, and `out` is then
// meaningless.
inline bool addoverflow(std::int64_t a, std::int64_t b, std::int64_t* out) {
#ifdef __GNUC__
  return __builtin_add_overflow(a, b, out);
#else
  return plain::addoverflow(a, b, out);
#endif
}

inline bool muloverflow(std::int64_t a, std::int64_t b, std::int64_t* out) {
#ifdef __GNUC__
  return __builtin_mul_overflow(a, b, out);
#else
  return plain::muloverflow(a, b, out);
#endif
}

// Starts loading the memory at `p` for a read a few steps later. A hint only: it changes no
// result, and `p` may point anywhere.
//
// On x86 with GCC it is an instruction that the compiler must keep. GCC 12 drops some calls of
// its own prefetch builtin without a word (a loop over a row's cells bounded by a member, for
// one): the sort on ranks and the join's fetch of a group's record ran without theirs, and the
// first waited on memory at every row.
inline void prefetch(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__)
  __builtin_prefetch(p);
#elif defined(_M_X64) || defined(_M_IX86)
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
  static_cast<void>(p);
#endif
}

// Tells the processor that the thread is waiting in a loop for another one: it spends less of
// the core's resources meanwhile, and leaves the loop sooner once the awaited write lands.
inline void spinpause() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#elif defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#endif
}

}  // namespace builtin
