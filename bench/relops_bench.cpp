#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "relops/relops.h"

namespace {

// Handles of short texts like "v123", made once so that timing never includes interning.
std::vector<cellid> words(std::int64_t count, const std::string& prefix) {
  std::vector<cellid> ids;
  for (std::int64_t i = 0; i < count; ++i)
    ids.push_back(intern(prefix + std::to_string(i)));
  return ids;
}

// A relation of `rows` data rows and three columns of short texts: the first repeats about
// twice, the second comes from a hundred values, the third is a key with about four rows per
// value. One row in ten repeats an earlier row, so duplicate removal has work to do.
tablazat sample(std::int64_t rows, const std::vector<cellid>& header, unsigned seed) {
  std::mt19937_64 rng(seed);
  const std::vector<cellid> first = words(rows / 2 + 1, "n");
  const std::vector<cellid> second = words(100, "c");
  const std::vector<cellid> key = words(rows / 4 + 1, "k");
  tablazat t;
  t.resize(rows + 1, 3);
  for (std::int64_t c = 0; c < 3; ++c)
    t.at(0, c) = header[c];
  for (std::int64_t r = 1; r <= rows; ++r) {
    if (r > 1 && rng() % 10 == 0) {
      const std::int64_t from = 1 + static_cast<std::int64_t>(rng() % (r - 1));
      for (std::int64_t c = 0; c < 3; ++c)
        t.at(r, c) = t.at(from, c);
      continue;
    }
    t.at(r, 0) = first[rng() % first.size()];
    t.at(r, 1) = second[rng() % second.size()];
    t.at(r, 2) = key[rng() % key.size()];
  }
  return t;
}

void BM_sort_no_duplicate(benchmark::State& state) {
  const tablazat src = sample(state.range(0), {intern("X"), intern("Y"), intern("Z")}, 7);
  std::int64_t kept = 0;
  for (auto _ : state) {
    tablazat t;
    t = src;  // the copy is linear too, so it cannot hide a quadratic step
    t.sort();
    t.no_duplicate();
    kept = t.rowcount - 1;
    benchmark::DoNotOptimize(t.cell.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetComplexityN(state.range(0));
}

// The same result in one step, as the driver makes it.
void BM_sort_no_duplicate_together(benchmark::State& state) {
  const tablazat src = sample(state.range(0), {intern("X"), intern("Y"), intern("Z")}, 7);
  std::int64_t kept = 0;
  for (auto _ : state) {
    tablazat t;
    t = src;
    sort_no_duplicate(t);
    kept = t.rowcount - 1;
    benchmark::DoNotOptimize(t.cell.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetComplexityN(state.range(0));
}

// Two rows of `cols` one-byte cells that differ only in the last: they tie on every 8 bytes
// but the last, so the sort goes down a level per 8 columns.
void BM_sort_wide_ties(benchmark::State& state) {
  const std::int64_t cols = state.range(0);
  tablazat src;
  src.resize(3, cols);
  const cellid x = intern("x");
  for (std::int64_t c = 0; c < cols; ++c) {
    src.at(1, c) = x;
    src.at(2, c) = x;
  }
  src.at(1, cols - 1) = intern("b");
  src.at(2, cols - 1) = intern("a");
  for (auto _ : state) {
    tablazat t;
    t = src;
    t.sort();
    benchmark::DoNotOptimize(t.cell.data());
  }
  state.SetComplexityN(state.range(0));
}

// The third column of a and the first of b share the name K, so each row of a meets the
// about four rows of b that hold its key.
void BM_osszekapcsol(benchmark::State& state) {
  const tablazat a = sample(state.range(0), {intern("X"), intern("Y"), intern("K")}, 11);
  tablazat b0 = sample(state.range(0), {intern("U"), intern("V"), intern("W")}, 13);
  tablazat b;
  b.resize(b0.rowcount, 3);
  for (std::int64_t r = 0; r < b0.rowcount; ++r) {
    b.at(r, 0) = b0.at(r, 2);
    b.at(r, 1) = b0.at(r, 0);
    b.at(r, 2) = b0.at(r, 1);
  }
  b.at(0, 0) = intern("K");
  std::int64_t rows = 0;
  for (auto _ : state) {
    const tablazat joined = osszekapcsol(a, b);
    rows = joined.rowcount - 1;
    benchmark::DoNotOptimize(joined.cell.data());
  }
  state.counters["rows out"] = static_cast<double>(rows);
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_sort_no_duplicate)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_sort_no_duplicate_together)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity()
    ->UseRealTime();
BENCHMARK(BM_sort_wide_ties)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_osszekapcsol)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
