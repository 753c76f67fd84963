#include "platform/keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr std::size_t page = 4096;

// Stands in for the system: hands out addresses that are never touched, and counts.
struct system {
  std::map<std::uintptr_t, std::size_t> live;  // base -> length
  std::uintptr_t next = 1 << 20;
  std::size_t mapped = 0, peak = 0;
  int maps = 0;
  bool full = false;             // every map fails
  std::size_t limit = SIZE_MAX;  // a map that would pass it fails, as under ulimit -v
};

system sys;

void* fakemap(std::size_t length) {
  if (sys.full || sys.mapped + length > sys.limit) return nullptr;
  const std::uintptr_t base = sys.next;
  sys.next += length + page;
  sys.live[base] = length;
  sys.mapped += length;
  sys.peak = std::max(sys.peak, sys.mapped);
  ++sys.maps;
  return reinterpret_cast<void*>(base);
}

// Takes back whole pages of one mapping, as munmap does: all of it, or a part, which leaves
// the pages on either side mapped.
void fakeunmap(void* base, std::size_t length) {
  const auto from = reinterpret_cast<std::uintptr_t>(base);
  auto at = sys.live.upper_bound(from);
  ASSERT_NE(at, sys.live.begin()) << "nothing mapped there";
  --at;
  const std::uintptr_t start = at->first, end = start + at->second;
  ASSERT_LE(from + length, end) << "past the mapping's end";
  ASSERT_EQ(length % page, 0u);
  sys.live.erase(at);
  if (from > start) sys.live[start] = from - start;
  if (from + length < end) sys.live[from + length] = end - from - length;
  sys.mapped -= length;
}

struct taken {
  void* base;
  std::size_t length;
};

class keeping : public ::testing::Test {
 protected:
  void SetUp() override { sys = system(); }

  taken take(memory::keeper& k, std::size_t pages) {
    std::size_t got = 0;
    void* base = k.take(pages * page, got);
    EXPECT_NE(base, nullptr);
    EXPECT_GE(got, pages * page);
    return {base, got};
  }

  // `steps` random takes and gives, at most `most` blocks held at once, each of pages(rng)
  // pages: whatever is kept, the system never maps more than an eighth over the most ever in
  // use. Counts the takes into `takes`.
  template <class Pages>
  void randomwork(memory::keeper& k, std::uint64_t seed, int steps, std::size_t most, Pages pages,
                  int& takes) {
    std::mt19937_64 rng(seed);
    std::vector<taken> held;
    std::size_t inuse = 0, peak = 0;
    for (int step = 0; step < steps; ++step) {
      if (held.empty() || (held.size() < most && rng() % 2 != 0)) {
        held.push_back(take(k, pages(rng)));
        ++takes;
        inuse += held.back().length;
        peak = std::max(peak, inuse);
      } else {
        const std::size_t i = rng() % held.size();
        k.give(held[i].base, held[i].length);
        inuse -= held[i].length;
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      }
      ASSERT_LE(sys.mapped, peak + peak / 8) << "step " << step;
      ASSERT_EQ(k.inuse(), inuse);
      ASSERT_EQ(k.inuse() + k.kept(), sys.mapped);
    }
  }
};

TEST_F(keeping, FreedBlockServesTheNextRequestOfAboutItsSize) {
  memory::keeper k(fakemap, fakeunmap);
  taken a{};
  for (int i = 0; i < 3; ++i) {  // the third request of a size makes it recur
    a = take(k, 64);
    k.give(a.base, a.length);
  }
  EXPECT_EQ(sys.maps, 3);
  const taken same = take(k, 57);  // leaves under an eighth of it unused
  EXPECT_EQ(same.base, a.base);
  EXPECT_EQ(same.length, a.length);
  EXPECT_EQ(sys.maps, 3);
  k.give(same.base, same.length);
  const taken smaller = take(k, 55);  // would leave more than an eighth
  EXPECT_NE(smaller.base, a.base);
  EXPECT_EQ(sys.maps, 4);
  EXPECT_EQ(sys.live.count(reinterpret_cast<std::uintptr_t>(a.base)), 0u)
      << "a kept block that would pass the peak by more than an eighth stays mapped";
}

// A block whose size was asked for three times is kept, and may stay beside a new one over the
// most ever in use; one asked for less often goes back to the system when it is freed.
TEST_F(keeping, OnlyRecurringSizesAreKept) {
  for (const int times : {1, 2, 3}) {
    SCOPED_TRACE(times);
    sys = system();
    memory::keeper k(fakemap, fakeunmap);
    take(k, 512);  // in use throughout
    taken a{};
    for (int i = 0; i < times; ++i) {
      a = take(k, 64);
      k.give(a.base, a.length);
    }
    EXPECT_EQ(sys.live.count(reinterpret_cast<std::uintptr_t>(a.base)), times == 3 ? 1u : 0u);
    EXPECT_EQ(k.kept(), times == 3 ? a.length : 0u);
    const taken other = take(k, 32);
    EXPECT_EQ(sys.live.count(reinterpret_cast<std::uintptr_t>(a.base)), times == 3 ? 1u : 0u);
    EXPECT_LE(sys.peak, k.peak() + k.peak() / 8);
    k.give(other.base, other.length);
  }
}

// After forget, the kept blocks are gone and a size must be asked for three times again before
// its blocks are kept.
TEST_F(keeping, ForgetHandsBackKeptBlocksAndStartsCountingAnew) {
  memory::keeper k(fakemap, fakeunmap);
  const taken held = take(k, 512);
  for (int i = 0; i < 3; ++i) {
    const taken a = take(k, 64);
    k.give(a.base, a.length);
  }
  ASSERT_GT(k.kept(), 0u);
  k.forget();
  EXPECT_EQ(k.kept(), 0u);
  EXPECT_EQ(sys.mapped, held.length);
  EXPECT_EQ(k.inuse(), held.length);
  for (int i = 0; i < 2; ++i) {
    const taken a = take(k, 64);
    k.give(a.base, a.length);
    EXPECT_EQ(k.kept(), 0u) << "asked for " << i + 1 << " times since forget";
  }
  const taken third = take(k, 64);
  k.give(third.base, third.length);
  EXPECT_EQ(k.kept(), third.length);
}

// Random work over a few recurring sizes and one-off ones: whatever is kept, the system never
// maps more than an eighth over the most ever in use, and the recurring sizes are mostly
// served from kept blocks.
TEST_F(keeping, MappedMemoryStaysWithinAnEighthOfThePeakInUse) {
  memory::keeper k(fakemap, fakeunmap);
  const std::size_t sizes[] = {16, 100, 250, 1000};
  int takes = 0;
  randomwork(
      k, 42, 5000, 20,
      [&](std::mt19937_64& rng) {
        return rng() % 4 != 0 ? sizes[rng() % std::size(sizes)] : 1 + rng() % 2000;
      },
      takes);
  EXPECT_LT(sys.maps, takes / 2);
}

// A block of 16 MiB or more is kept at its first freeing, and a smaller request of another
// size takes its front, leaving the rest kept; a block below that size is not.
TEST_F(keeping, LargeBlocksAreKeptAndServeSmallerRequests) {
  constexpr std::size_t large = memory::keeper::anysize / page;
  for (const std::size_t pages : {large, large - 1}) {
    SCOPED_TRACE(pages);
    sys = system();
    memory::keeper k(fakemap, fakeunmap);
    const taken a = take(k, pages);
    k.give(a.base, a.length);
    if (pages < large) {
      EXPECT_EQ(k.kept(), 0u);
      EXPECT_TRUE(sys.live.empty());
      continue;
    }
    EXPECT_EQ(k.kept(), a.length);
    const taken front = take(k, pages / 3);
    EXPECT_EQ(front.base, a.base);
    EXPECT_EQ(front.length, pages / 3 * page);
    EXPECT_EQ(k.kept(), a.length - front.length);
    const taken next = take(k, pages / 3);  // from the rest, which follows the front
    EXPECT_EQ(next.base, static_cast<char*>(a.base) + front.length);
    EXPECT_EQ(sys.maps, 1);
    EXPECT_EQ(k.inuse(), front.length + next.length);
    // Given back, the parts are blocks of their own, below the size kept whatever it is: they
    // go back to the system alone, and the rest stays kept until forget.
    k.give(front.base, front.length);
    k.give(next.base, next.length);
    EXPECT_EQ(k.kept(), a.length - front.length - next.length);
    EXPECT_EQ(sys.mapped, k.kept());
    k.forget();
    EXPECT_TRUE(sys.live.empty());
    EXPECT_EQ(sys.mapped, 0u);
  }
}

// Large blocks of sizes that never recur, freed and asked for in turn as a run's stages do:
// most requests are served from kept memory, and the system never maps more than an eighth
// over the most ever in use.
TEST_F(keeping, LargeBlocksOfChangingSizesStayWithinTheLine) {
  memory::keeper k(fakemap, fakeunmap);
  constexpr std::size_t large = memory::keeper::anysize / page;
  int takes = 0;
  randomwork(
      k, 7, 3000, 6, [](std::mt19937_64& rng) { return large / 2 + rng() % (4 * large); }, takes);
  EXPECT_LT(sys.maps, takes / 2);
}

TEST_F(keeping, OldestKeptBlockMakesWayWhenTheKeeperIsFull) {
  memory::keeper k(fakemap, fakeunmap);
  std::vector<taken> blocks;
  for (int i = 0; i <= memory::keeper::keepmost; ++i)
    blocks.push_back(take(k, 8));
  for (const taken& b : blocks)
    k.give(b.base, b.length);
  EXPECT_EQ(sys.live.count(reinterpret_cast<std::uintptr_t>(blocks.front().base)), 0u);
  EXPECT_EQ(sys.live.size(), static_cast<std::size_t>(memory::keeper::keepmost));
}

// Where the system refuses a new mapping, the kept blocks go back first and the mapping is
// asked for again: memory kept for reuse never makes a request fail.
TEST_F(keeping, KeptBlocksGoBeforeARequestFails) {
  memory::keeper k(fakemap, fakeunmap);
  constexpr std::size_t large = memory::keeper::anysize / page;
  const taken held = take(k, 32 * large);
  const taken a = take(k, 2 * large);
  k.give(a.base, a.length);
  ASSERT_EQ(k.kept(), a.length);
  // The kept block is within the line, but the limit leaves room for the new one only once the
  // kept one is gone.
  sys.limit = 36 * large * page;
  const taken b = take(k, 3 * large);
  EXPECT_EQ(k.kept(), 0u);
  EXPECT_EQ(sys.mapped, held.length + b.length);
}

TEST_F(keeping, FailedMappingReturnsNothingAndCountsNothing) {
  memory::keeper k(fakemap, fakeunmap);
  const taken a = take(k, 8);
  sys.full = true;
  std::size_t got = 0;
  EXPECT_EQ(k.take(1000 * page, got), nullptr);
  EXPECT_EQ(k.inuse(), a.length);
}

}  // namespace
