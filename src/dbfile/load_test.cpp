#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbfile/dbfile.h"
#include "dbfile/testutil.h"
#include "store/parallel.h"
#include "store/store.h"
#include "tests/asuser.h"

using namespace std::string_literals;

namespace {

struct loadcase {
  std::string in, want;
};

// Inputs with LF line ends and the stores they give, as describe() shows them.
std::vector<loadcase> lfcases() {
  return {
      {"", ""},
      {"\n", ""},
      {"a<-b", "R [a] <- [b]\n"},
      {"r(X)<-\nr(X)\n", "R [r(X)] <- []\nR [r(X)] <- []\n"},
      {"<-p(X)\n\n", "R [] <- [p(X)]\n"},
      {"x<-y<-z\n", "R [x] <- [y<-z]\n"},
      {"h(X)<-p(X,Y),q(Y),X<5,\n", "R [h(X)] <- [p(X,Y)][q(Y)][X<5]\n"},
      {"h<-,a\n", "R [h] <- [][a]\n"},
      {"p(X) <- q(X) , r\n", "R [p(X) ] <- [ q(X) ][ r]\n"},
      // Without the empty line, a relation's lines are rules.
      {"p(a,b)\nx,y\n", "R [p(a,b)] <- []\nR [x,y] <- []\n"},
      {"\np(a)\n", "T [p] 1x1 |[a]\n"},
      {"\np(a)\n\n", "T [p] 1x1 |[a]\n"},
      {"\np(a)", "T [p] 1x1 |[a]\n"},
      {"\np(c1,c2)\n\n", "T [p] 1x2 |[c1][c2]\n"},
      {"\np\nx,y\n", "T [p] 2x2 |[][] |[x][y]\n"},
      {"\np(a,b)\nx,y,z\nu\n", "T [p] 3x1 |[a] |[x] |[u]\n"},
      {"\np(a,b)\n  \nx,y\n", "T [p] 3x2 |[a][b] |[  ][] |[x][y]\n"},
      {"\np (a, b)\n", "T [p ] 1x2 |[a][ b]\n"},
      {"\nname()\n", "T [name] 1x1 |[]\n"},
      {"\nname(a)x,y\n", "T [name] 1x3 |[a][x][y]\n"},
      {"\np(a,b,c)\nx,y,\nx,,y\n", "T [p] 3x3 |[a][b][c] |[x][y][] |[x][][y]\n"},
      {"\np(a,b)\nx,y,\n", "T [p] 2x2 |[a][b] |[x][y]\n"},
      {"\n\n", "T [] 1x0 |\n"},
      {"\np(a)\n\n\n", "T [p] 1x1 |[a]\nT [] 1x0 |\n"},
      {"\np(a)\nx\n\n\nq(b)\ny\n", "T [p] 2x1 |[a] |[x]\nT [] 3x1 |[] |[q] |[y]\n"},
      {"\np(a)\n\np(b)\nx\n", "T [p] 1x1 |[a]\nT [p] 2x1 |[b] |[x]\n"},
      {"a<-b\n\np(x,y)\n1,2\n\nq()\n\n",
       "R [a] <- [b]\nT [p] 2x2 |[x][y] |[1][2]\nT [q] 1x1 |[]\n"},
      {"\np(\0,\xff)\n\x80\n"s, "T [p] 2x1 |[\0] |[\x80]\n"s},
  };
}

TEST(dbfile, LoadsTheExampleFile) {
  const std::string want =
      "R [gp(X,Z)] <- [p(X,Y)][p(Y,Z)]\n"
      "R [q(X)] <- [v(X,N)][N>10]\n"
      "T [p] 3x2 |[c1][c2] |['x']['y'] |['y']['z']\n"
      "T [v] 3x2 |[c1][c2] |['x'][5] |['y'][20]\n";
  const std::string variants[] = {
      example,                                // all eleven lines
      example.substr(0, example.size() - 1),  // without line 11
      example.substr(0, example.size() - 2),  // nor the line end after line 10
  };
  for (const std::string& in : variants) {
    fresh();
    loadtext(in);
    EXPECT_EQ(describe(), want) << "in: " << in;
    std::string out;
    writetext(out);
    EXPECT_EQ(out, example) << "in: " << in;
  }
}

TEST(dbfile, LoadsEachLineByItsPlace) {
  for (const loadcase& c : lfcases()) {
    fresh();
    loadtext(c.in);
    EXPECT_EQ(describe(), c.want) << "in: " << c.in;
  }
}

TEST(dbfile, CrLfLoadsLikeLf) {
  for (const loadcase& c : lfcases()) {
    std::string in;
    for (const char ch : c.in) {
      if (ch == '\n') in += '\r';
      in += ch;
    }
    fresh();
    loadtext(in);
    EXPECT_EQ(describe(), c.want) << "in: " << c.in << " with CR LF";
  }
}

TEST(dbfile, OnlyTheCarriageReturnBeforeALineEndOrTheEndIsDropped) {
  const loadcase cases[] = {
      // At the end of the text as before a line feed: "\r" alone is an empty line, which
      // ends the rules section, and after a block's last row it closes the block.
      {"\r", ""},
      {"a<-b\r", "R [a] <- [b]\n"},
      {"a<-b\r\r", "R [a] <- [b\r]\n"},
      {"\np(a\rb)\n\r", "T [p] 1x1 |[a\rb]\n"},
      {"\np(a,b)\r\n1,2\r\n\r", "T [p] 2x2 |[a][b] |[1][2]\n"},
      {"\np(a,b)\r\n1,2\r\n\r\n\r", "T [p] 2x2 |[a][b] |[1][2]\nT [] 1x0 |\n"},
      {"a\r<-\rb\r\n", "R [a\r] <- [\rb]\n"},
      {"\np(a)\nx\r\r\n", "T [p] 2x1 |[a] |[x\r]\n"},
      {"\r\r\n\np(a)\n", "R [\r] <- []\nT [p] 1x1 |[a]\n"},
      {"\r\r\n", "R [\r] <- []\n"},
      {"\r\r", "R [\r] <- []\n"},
      // A lone CR is no line end: this is one rule line.
      {"a<-b\rc<-d\r\n", "R [a] <- [b\rc<-d]\n"},
  };
  for (const loadcase& c : cases) {
    fresh();
    loadtext(c.in);
    EXPECT_EQ(describe(), c.want) << "in: " << c.in;
  }
}

// Messages name lines: each rule's line, each block's first line, and the fewest and the most
// cells on one line of a block, its column names counted.
std::string places() {
  std::string d;
  for (int k = 0; k < szcount; ++k)
    d += "R" + std::to_string(sz[k].line) + " ";
  for (int k = 0; k < tablcount; ++k) {
    const tablazat& t = mytable[k];
    d += "T" + std::to_string(t.line) + ":" + std::to_string(t.fewest) + "-" +
         std::to_string(t.most) + " ";
  }
  return d;
}

TEST(dbfile, RemembersWhereRulesAndBlocksStand) {
  const loadcase cases[] = {
      {example, "R1 R2 T4:2-2 T8:2-2 "},
      {"a<-b\r\n\r\np(a)\r\nx\r\n", "R1 T3:1-1 "},
      {"r<-s\n\np(a,b)\nx,y,z\nu\n", "R1 T3:1-3 "},
      {"\np\nx,y\n", "T2:0-2 "},
      {"a<-b\n \n\nq(a)\n\nr(b,c)\n", "R1 R2 T4:1-1 T6:2-2 "},
      // A second empty line starts a block of its own, which takes in the next block's lines.
      {"\np(a)\nx\n\n\nq(b)\ny\n", "T2:1-1 T5:0-2 "},
      {"\np(a,b)\nx,y\nz", "T2:1-2 "},
  };
  for (const loadcase& c : cases) {
    fresh();
    loadtext(c.in);
    EXPECT_EQ(places(), c.want) << "in: " << c.in;
  }
}

TEST(dbfile, EveryThreadCountLoadsTheSame) {
  // The threads cut a block's lines in parts that start anywhere, so every input above goes
  // through every part boundary, with a text of its own that mixes widths, CRs and blocks that
  // end and start inside a part.
  std::vector<std::string> inputs{example};
  for (const loadcase& c : lfcases())
    inputs.push_back(c.in);
  std::string mixed = "r(X)<-p(X,Y)\n\np(a,b)\n";
  for (int i = 0; i < 500; ++i) {
    mixed += std::to_string(i) + std::string(static_cast<std::size_t>(i % 4), ',') + "v" +
             (i % 7 == 0 ? "\r" : "") + "\n";
    if (i % 97 == 0) mixed += "\nq" + std::to_string(i) + "(c)\n";
    if (i == 300) mixed += "\r\n\r\n";
  }
  inputs.push_back(mixed);
  inputs.push_back(mixed.substr(0, mixed.size() - 3));  // the last line cut short
  inputs.push_back("h(X)<-q(X,Y)\n\nq(a,b)\n" + std::string(40, 'w') + ",1\n2,3\n" +
                   std::string(30, 'v') + ",4\n5,6\n\nr(c)\n7\n");  // lines longer than 24 bytes
  for (const std::string& in : inputs) {
    parallel::setthreads(1);
    parallel::grain = std::int64_t{1} << 16;
    fresh();
    loadtext(in);
    const std::string want = describe() + places();
    parallel::grain = 1;
    for (const int threads : {2, 3, 4}) {
      parallel::setthreads(threads);
      fresh();
      loadtext(in);
      EXPECT_EQ(describe() + places(), want) << threads << " threads, in: " << in;
    }
    // Text held in memory is cut a few lines at a time, and a line longer than that on its own.
    const std::size_t bulk = loadbulkbytes;
    loadbulkbytes = 24;
    fresh();
    loadtext(in);
    loadbulkbytes = bulk;
    EXPECT_EQ(describe() + places(), want) << "cut 24 bytes at a time, in: " << in;
  }
  parallel::grain = std::int64_t{1} << 16;
  parallel::setthreads(0);
}

TEST(dbfile, LoadsAMillionTokensOnOneLine) {
  const int count = 1000000;
  std::string line;
  line.reserve(std::size_t{2} * count);
  for (int i = 0; i < count; ++i) {
    line += static_cast<char>('0' + i % 10);
    line += ',';  // the last one adds no token
  }
  fresh();
  loadtext("h<-" + line + "\n\np\n" + line + "\n");
  ASSERT_EQ(szcount, 1);
  ASSERT_EQ(sz[0].bodycount, count);
  ASSERT_EQ(tablcount, 1);
  const tablazat& t = mytable[0];
  ASSERT_EQ(t.rowcount, 2);
  ASSERT_EQ(t.colcount, count);
  ASSERT_EQ(t.cell.size(), 2u * count);
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    const std::string digit(1, static_cast<char>('0' + i % 10));
    if (sz[0].body[i].text != digit || t.at(0, i) != ures || textof(t.at(1, i)) != digit) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(dbfile, LoadReadsLinesAcrossItsReadChunks) {
  const std::size_t chunk = std::size_t{1} << 20;
  const std::string head = "\np(a)\n";
  scratch dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("in.db");
  // The CR LF of a long data line straddles the first chunk's end, or lies just before or
  // after it.
  for (const std::size_t crat : {chunk - 2, chunk - 1, chunk}) {
    const std::size_t len = crat - head.size();
    writefile(path, head + std::string(len, 'x') + "\r\ny\r\n");
    fresh();
    std::string reason;
    ASSERT_TRUE(LOAD(path, reason)) << reason;
    EXPECT_EQ(describe(), "T [p] 3x1 |[a] |[" + std::string(len, 'x') + "] |[y]\n")
        << "CR at byte " << crat;
  }
  // One line of tokens over three chunks, without a final line end.
  std::string line;
  const int count = 1300000;
  for (int i = 0; i < count; ++i) {
    line += i % 2 == 0 ? "ab," : "c,";
  }
  writefile(path, "x<-y\n\np\n" + line);
  fresh();
  std::string reason;
  ASSERT_TRUE(LOAD(path, reason)) << reason;
  ASSERT_EQ(tablcount, 1);
  ASSERT_EQ(mytable[0].colcount, count);
  ASSERT_EQ(mytable[0].rowcount, 2);
  EXPECT_EQ(places(), "R1 T3:0-" + std::to_string(count) + " ");
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    if (textof(mytable[0].at(1, i)) != (i % 2 == 0 ? "ab" : "c")) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// A block takes room for the rest of the file as soon as the file's density is known; the
// first block of two is much smaller than that, and must not keep the room, nor the second one
// more than it holds.
TEST(dbfile, ABlockKeepsLittleMoreRoomThanItsRows) {
  scratch dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("in.db");
  std::string text = "\nsmall(a,b)\n";
  for (int i = 0; i < 60000; ++i)
    text += "s" + std::to_string(i) + ",t\n";
  text += "\nlarge(a,b,c)\n";
  for (int i = 0; i < 400000; ++i)
    text += "l" + std::to_string(i) + ",m,n\n";
  writefile(path, text);
  parallel::setthreads(2);
  parallel::grain = 1;
  fresh();
  std::string reason;
  ASSERT_TRUE(LOAD(path, reason)) << reason;
  parallel::grain = std::int64_t{1} << 16;
  parallel::setthreads(0);
  ASSERT_EQ(tablcount, 2);
  for (const tablazat& t : mytable) {
    EXPECT_LE(t.cell.capacity(), 2 * t.cell.size() + 4096) << t.name;
  }
  ASSERT_EQ(mytable[0].rowcount, 60001);
  for (std::int64_t r = 1; r < mytable[0].rowcount; ++r) {  // the rows moved to the exact grid
    ASSERT_EQ(textof(mytable[0].at(r, 0)), "s" + std::to_string(r - 1)) << r;
    ASSERT_EQ(textof(mytable[0].at(r, 1)), "t") << r;
  }
  EXPECT_EQ(textof(mytable[1].at(400000, 0)), "l399999");
}

TEST(dbfile, LoadReadsTheFileAsLoadtextReadsText) {
  scratch dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("in.db");
  for (const loadcase& c : lfcases()) {
    writefile(path, c.in);
    fresh();
    std::string reason = "untouched";
    EXPECT_TRUE(LOAD(path, reason)) << "in: " << c.in;
    EXPECT_EQ(reason, "untouched") << "in: " << c.in;
    EXPECT_EQ(describe(), c.want) << "in: " << c.in;
  }
}

TEST(dbfile, LoadReportsInputThatCannotBeRead) {
  scratch dir;
  ASSERT_TRUE(dir.ok());
  struct failcase {
    std::string path, reason;
  };
  const failcase cases[] = {
      {dir.path("missing.db"), "No such file or directory"},
      {dir.dir, "Is a directory"},
      {dir.path("missing/in.db"), "No such file or directory"},
  };
  for (const failcase& c : cases) {
    fresh();
    std::string reason;
    EXPECT_FALSE(LOAD(c.path, reason)) << "path: " << c.path;
    EXPECT_EQ(reason, c.reason) << "path: " << c.path;
    EXPECT_EQ(describe(), "") << "path: " << c.path;
  }
}

TEST(dbfile, LoadReportsInputWithoutReadPermission) {
  scratch dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("secret.db");
  writefile(path, "a<-b\n");
  ASSERT_TRUE(givetonobody(dir.dir) && givetonobody(path));
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  fresh();
  const std::string got = asnobody([&] {
    std::string reason;
    const bool ok = LOAD(path, reason);
    return (ok ? "loaded" : reason) + "\n" + describe();
  });
  EXPECT_EQ(got, "Permission denied\n");
}

std::vector<std::int64_t> heard;

void listen(std::int64_t bytes) { heard.push_back(bytes); }

TEST(dbfile, LoadTellsItsWatcherTheBytesReadAfterEachPiece) {
  scratch dir;
  ASSERT_TRUE(dir.ok());
  for (const int threads : {1, 12}) {
    parallel::setthreads(threads);
    // Two and a half of the pieces of a large file: a file this small is read in smaller ones.
    const auto size = static_cast<std::int64_t>(loadpiece()) * 5 / 2;
    const auto piece = static_cast<std::int64_t>(loadpiece(size));
    if (threads > 8) {
      EXPECT_LT(piece, static_cast<std::int64_t>(loadpiece()));
    }
    const std::string path = dir.path("in.db");
    writefile(path, "\np(a)\n" + std::string(static_cast<std::size_t>(size) - 6, 'x'));
    fresh();
    heard.clear();
    std::string reason;
    const bool ok = LOAD(path, reason, listen);
    ASSERT_TRUE(ok) << reason;
    ASSERT_GE(heard.size(), 3u) << threads << " threads";
    EXPECT_EQ(heard.back(), size);
    for (std::size_t i = 1; i < heard.size(); ++i) {
      EXPECT_GT(heard[i], heard[i - 1]) << "call " << i;
      EXPECT_LE(heard[i] - heard[i - 1], piece) << "call " << i;
    }
  }
  parallel::setthreads(0);
}

}  // namespace
