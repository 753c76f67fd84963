/*
 * Checks readahead against a file held in memory that counts its reads and can fail a chosen one
 * or cut reads short. Each case runs with the size given as -1 and with the true size, so the
 * plain loop and, for large enough files, the reading thread must meet the same expectations.
 */
#include "platform/readahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// A file of `text` whose read number `failat` (from 0) fails, read `most` bytes at a time.
struct source {
  std::string text;
  std::size_t at = 0, reads = 0, failat = SIZE_MAX, most = SIZE_MAX;

  readresult operator()(char* buffer, std::size_t capacity) {
    if (reads++ == failat) return {0, 5};
    const std::size_t n = std::min({capacity, most, text.size() - at});
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return {n, 0};
  }
};

std::string digits(std::size_t n) {
  // Repeats every ten characters, as 0741852963, so neighbouring pieces differ unless their size
  // is a multiple of ten, and a swapped pair shows.
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>('0' + i * 7 % 10);
  return s;
}

}  // namespace

TEST(platform, ReadaheadHandsOverEveryByteInOrderUpToAFailure) {
  struct Case {
    std::size_t size, piece, failat, most;
  };
  // The files of 0 to 4 bytes stay below the 32 pieces that call for a thread, and a first read of
  // 5 bytes out of 64 also leads to the plain loop.
  const Case cases[] = {
      {0, 4, SIZE_MAX, SIZE_MAX},    {3, 4, SIZE_MAX, SIZE_MAX}, {4, 4, SIZE_MAX, SIZE_MAX},
      {4000, 7, SIZE_MAX, SIZE_MAX}, {4000, 64, SIZE_MAX, 5},    {4000, 8, 0, SIZE_MAX},
      {4000, 8, 1, SIZE_MAX},        {4000, 8, 57, SIZE_MAX},    {4000, 8, 500, SIZE_MAX},
  };
  for (const Case& c : cases) {
    for (const bool ahead : {false, true}) {
      source file{digits(c.size)};
      file.failat = c.failat;
      file.most = c.most;
      // By reference, so that the reads move and count in `file` itself and not in a copy.
      const std::function<readresult(char*, std::size_t)> readsome = std::ref(file);
      std::string got;
      std::size_t pieces = 0;
      const int error = readahead(
          readsome,
          [&](std::string_view piece) {
            EXPECT_LE(piece.size(), c.piece);
            EXPECT_FALSE(piece.empty());
            got += piece;
            ++pieces;
          },
          c.piece, ahead ? static_cast<std::int64_t>(c.size) : -1);
      const std::string label = std::to_string(c.size) + " bytes in " + std::to_string(c.piece) +
                                ", failing read " + std::to_string(c.failat) +
                                (ahead ? ", ahead" : "");
      // 4000 bytes in pieces of 8 take reads 0 to 499, and read 500 meets the end: when that one
      // fails, all 4000 bytes have still been taken.
      const std::size_t whole = c.size / std::min(c.piece, c.most) + 1;  // reads to the end
      if (c.failat < whole) {
        EXPECT_EQ(error, 5) << label;
        // Everything before the failed read, and nothing of it.
        EXPECT_EQ(got, file.text.substr(0, c.failat * std::min(c.piece, c.most))) << label;
      } else {
        EXPECT_EQ(error, 0) << label;
        EXPECT_EQ(got, file.text) << label;
      }
    }
  }
}

TEST(platform, ReadaheadPassesOnWhatTheTakerThrowsAndStopsReading) {
  for (const bool ahead : {false, true}) {
    source file{digits(100000)};
    const std::function<readresult(char*, std::size_t)> readsome = std::ref(file);
    std::size_t pieces = 0;
    EXPECT_THROW(readahead(
                     readsome,
                     [&](std::string_view) {
                       if (++pieces == 3) throw std::runtime_error("full");
                     },
                     16, ahead ? static_cast<std::int64_t>(file.text.size()) : -1),
                 std::runtime_error);
    // The reading thread is joined before the exception leaves readahead, so `file.reads` no
    // longer changes here.
    EXPECT_EQ(pieces, 3u);
    // At most the piece under way when the taker threw was read beyond what it took.
    EXPECT_LE(file.reads, 4u) << ahead;
  }
}
