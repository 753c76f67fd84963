#include "platform/builtins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// The plain checks stand in for the builtins where a compiler lacks them, and no build here
// uses them otherwise: they must agree with the builtins on every sign and near every bound.
TEST(platform, PlainOverflowChecksAgreeWithTheBuiltins) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // 3037000499 squared fits, 3037000500 squared does not.
  const std::int64_t values[] = {0,       1,           -1,         2,           -2,
                                 3,       3037000499,  3037000500, -3037000499, -3037000500,
                                 max / 2, max / 2 + 1, min / 2,    min / 2 - 1, max - 1,
                                 max,     min + 1,     min,        4294967296,  -4294967296};
  int overflows = 0;
  for (const std::int64_t a : values) {
    for (const std::int64_t b : values) {
      std::int64_t want = 0, got = 7;
      bool over = __builtin_add_overflow(a, b, &want);
      EXPECT_EQ(builtin::plain::addoverflow(a, b, &got), over) << a << " + " << b;
      if (!over) {
        EXPECT_EQ(got, want) << a << " + " << b;
      }
      overflows += over;
      got = 7;
      over = __builtin_mul_overflow(a, b, &want);
      EXPECT_EQ(builtin::plain::muloverflow(a, b, &got), over) << a << " * " << b;
      if (!over) {
        EXPECT_EQ(got, want) << a << " * " << b;
      }
      overflows += over;
    }
  }
  EXPECT_GT(overflows, 100);  // the table reaches the bounds often enough to mean something
}

}  // namespace
