// The same databases run with 1, 2 and 4 threads must give the same bytes. The tables are
// large enough that every stage splits its work at 2 and at 4 threads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "run.h"

namespace {

// e: 300,000 rows over few distinct texts, so that many rows repeat; texts that are prefixes
// of each other ("1","12" / "11","2"), so that different rows tie on their joined cells; an
// empty cell now and then. f maps each value of e to one or two others. r: the join of e and
// f, and a second rule into r that adds rows to it (a union with the rows the first one
// made). s: a relation no rule touches, with
// rows that tie over several 8-byte steps, large enough after duplicate removal that its
// writing is split too.
std::string database() {
  std::mt19937 rng(424242);
  std::uniform_int_distribution<int> small(0, 120), pick(0, 9);
  std::string db =
      "r(X,Z)<-e(X,Y),f(Y,Z)\n"
      "r(X,Y)<-e(X,Y),Y>100\n"
      "w(A,B,C)<-e(A,B),f(B,C),A=C\n"
      "\n"
      "f(a,b)\n";
  for (int y = 0; y <= 120; ++y) {
    db += std::to_string(y) + "," + std::to_string(y * 7 % 121) + "\n";
    if (y % 3 == 0) db += std::to_string(y) + "," + std::to_string(y / 3) + "\n";
  }
  db += "\ne(a,b)\n";
  for (int i = 0; i < 300000; ++i) {
    const int x = small(rng), y = small(rng);
    const int kind = pick(rng);
    if (kind == 0) {
      db += std::to_string(x) + "," + "\n";
    } else if (kind == 1) {
      db += std::to_string(x / 10) + "," + std::to_string(x % 10) + std::to_string(y) + "\n";
    } else {
      db += std::to_string(x) + "," + std::to_string(y) + "\n";
    }
  }
  db += "\ns(a,b,c)\n";
  for (int i = 0; i < 280000; ++i) {
    const int x = pick(rng);
    db += "'same long prefix " + std::to_string(x) + "','tail " + std::to_string(i) + "','" +
          std::string(static_cast<std::size_t>(x), 'z') + "'\n";
  }
  db += "\n";
  return db;
}

TEST(threads, EveryThreadCountWritesTheSameBytes) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ddb-threads-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "in.db").string();
  writefile(in, database());
  std::string first;
  for (const char* threads : {"1", "2", "4"}) {
    ASSERT_EQ(setenv("DDB_THREADS", threads, 1), 0);
    const std::string out = (dir / (std::string("out") + threads + ".db")).string();
    const outcome run = runddb({in, out});
    ASSERT_EQ(run.code, 0) << threads << " threads: " << run.err;
    const std::string written = readfile(out);
    if (first.empty()) {
      first = written;
      ASSERT_GT(first.size(), std::size_t{1} << 20);
    } else {
      EXPECT_TRUE(written == first) << threads << " threads wrote other bytes";
    }
  }
  unsetenv("DDB_THREADS");
  std::filesystem::remove_all(dir);
}

}  // namespace
