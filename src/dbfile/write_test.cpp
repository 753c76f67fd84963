/*
 * Builds small stores, by hand or with the loader, and compares the writer's bytes with texts
 * spelled out in the cases. The in-memory tests go through writetext; those on the fixture mostly
 * go through fajlba_ir and also look at what the directory holds afterwards, so that a temporary
 * left behind shows as an extra name. Where a text is too long to spell out, the in-memory result
 * serves as the expected content of the file. The store, the thread count, the umask and the file
 * size limit belong to the whole process, so the store is cleared before a load and changed
 * settings are set back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dbfile/dbfile.h"
#include "dbfile/testutil.h"
#include "platform/files.h"
#include "store/parallel.h"
#include "store/store.h"
#include "tests/asuser.h"

using namespace std::string_literals;

namespace {

void addrule(const std::string& head, const std::vector<std::string>& items) {
  szabaly& rule = ujszabaly();
  rule.head = head;
  for (const std::string& item : items) {
    rule.body.push_back(ttorzs{item, false});
  }
  // The writer goes by bodycount and not by the length of body, so an item pushed without raising
  // the count would not be written.
  rule.bodycount = static_cast<int>(items.size());
}

// `cells` holds rows x cols texts, row after row, the header row first.
void addtable(const std::string& name, std::int64_t rows, std::int64_t cols,
              const std::vector<std::string>& cells) {
  // The grid is sized before the texts go in by index, so `cells` may hold at most rows x cols of
  // them.
  tablazat& t = ujtabla(name);
  t.resize(rows, cols);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    t.cell[i] = intern(cells[i]);
  }
}

std::string written() {
  std::string out;
  writetext(out);
  return out;
}

// Uses lstat, so a symbolic link is reported as a link and not as what it points to. The result
// holds the file type beside the permission bits, which is why callers compare with S_IFREG |
// mode.
mode_t modeof(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(dbfile, WritesTheStoresCellByCell) {
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string want;
  };
  // The first line end in each text closes the rules, so even an empty store writes "\n". In "no
  // columns" the three rows of width zero are the header and two data rows: "n()", two empty
  // lines, then the empty line that closes the relation.
  const Case cases[] = {
      {"nothing", [] {}, "\n"},
      {"rules only",
       [] {
         addrule("gp(X,Z)", {"p(X,Y)", "p(Y,Z)"});
         addrule("q(X)", {"v(X,N)", "N>10"});
       },
       "gp(X,Z)<-p(X,Y),p(Y,Z)\nq(X)<-v(X,N),N>10\n\n"},
      {"one empty item", [] { addrule("h", {""}); }, "h<-\n\n"},
      {"an empty head and blanks",
       [] {
         addrule("", {" p(X) ", ""});
       },
       "<- p(X) ,\n\n"},
      {"the count of items in use",
       [] {
         addrule("h", {"a", "b", "c"});
         // The body still holds three items, but the count in use is two, so "c" must not appear.
         // The used mark set on "a" must leave no trace in the text either.
         sz[0].bodycount = 2;
         sz[0].body[0].used = true;
       },
       "h<-a,b\n\n"},
      {"a header row only",
       [] {
         addtable("p", 1, 2, {"a", "b"});
       },
       "\np(a,b)\n\n"},
      {"no columns", [] { addtable("n", 3, 0, {}); }, "\nn()\n\n\n\n"},
      {"empty last cells",
       [] {
         // A comma goes before each column but the first, so a row of two empty cells is "," and a
         // row of "x" and an empty cell is "x,".
         addtable("p", 3, 2, {"a", "", "x", "", "", ""});
       },
       "\np(a,)\nx,\n,\n\n"},
      {"texts written as stored",
       [] {
         // Nothing is quoted or escaped: the cell "a,b" and its neighbour make a line with two
         // commas, although the row has two cells.
         addtable(" q", 2, 2, {"(", ")", "a,b", "\r\xff"});
       },
       "\n q((,))\na,b,\r\xff\n\n"},
      {"rules, then relations in store order",
       [] {
         addrule("r(X)", {"s(X)"});
         addtable("s", 2, 1, {"c", "'x'"});
         addtable("", 1, 1, {""});
         // A second relation named "s" stays a relation of its own, written in its own place and
         // not merged with the first.
         addtable("s", 2, 1, {"d", "5"});
       },
       "r(X)<-s(X)\n\ns(c)\n'x'\n\n()\n\ns(d)\n5\n\n"},
  };
  for (const Case& c : cases) {
    fresh();
    c.build();
    // The text starts out non-empty to show that writetext appends and leaves what its caller
    // already had.
    std::string out = "kept:";
    writetext(out);
    EXPECT_EQ(out, "kept:" + c.want) << c.what;
  }
}

TEST(dbfile, CanonicalTextComesBackByteForByte) {
  // The last text holds a zero byte, so it needs the s suffix: as a plain literal it would end at
  // that byte.
  const std::string cases[] = {
      "\n",
      "a<-b\n\n",
      "h<-\n\n",
      "<-p(X)\n\n",
      example,
      "\np(a,)\n\n",
      "\np()\n\n",
      "\n()\n\n",
      "\np(a,b)\n,x\n\n",
      "\np(a,b)\nx,y\n\np(a,b)\nx,y\n\n",
      "p (a, b)<- q(X) , r\n\np (a, b)\n  ,  \n\n",
      "\np(a\rb,\xfe)\n\x01,\xff\n\0,\x80\n\n"s,
  };
  for (const std::string& in : cases) {
    fresh();
    loadtext(in);
    EXPECT_EQ(written(), in) << "in: " << in;
  }
}

// Rows formatted by several threads go out in row order, whatever the count and however the
// rows fall into rounds and parts; rows hundreds of kilobytes wide go a few to a round.
TEST(dbfile, EveryThreadCountWritesTheSameBytes) {
  std::string db = "r(X)<-p(X,Y)\n\np(a,b)\n";
  for (int i = 0; i < 2000; ++i)
    db += std::to_string(i * 7919 % 1009) + "," +
          std::string(static_cast<std::size_t>(i % 5), 'x') + "\n";
  db += "\nempty(a)\n\nq(a,b,c)\n";
  for (int i = 0; i < 333; ++i)
    db += "'" + std::to_string(i) + "',,z\n";
  db += "\nw(a,b)\n";
  // The second cell runs from 0 to 900000 bytes, about 425 KB a row on average. That is over half
  // of a round of 1 MiB shared by two threads, so each part is given the minimum of one row.
  for (int i = 0; i < 30; ++i)
    db +=
        std::to_string(i) + "," + std::string(static_cast<std::size_t>(i % 7) * 150000, 'w') + "\n";
  db += "\n";
  fresh();
  loadtext(db);
  parallel::setthreads(1);
  // One thread makes no rounds, so its text is the reference for the others. It is compared with
  // the input first, as a fault common to all thread counts would otherwise pass.
  const std::string want = written();
  ASSERT_EQ(want, db);
  // With a grain of 7 even these tables are split: a part may be as small as 7 / 4 = 1 row and
  // takes at most 7 / 2 = 3. Two threads then get a round of at most 6 rows cut into 16 slices, so
  // some slices are empty and must add nothing.
  parallel::grain = 7;
  for (const int threads : {2, 3, 4}) {
    parallel::setthreads(threads);
    // Compared with == inside EXPECT_TRUE, so that a failure does not print two texts of many
    // megabytes.
    EXPECT_TRUE(written() == want) << threads << " threads";
  }
  // Both settings outlive the test, and the tests after it would otherwise run with the tiny grain
  // and four threads.
  parallel::grain = std::int64_t{1} << 16;
  parallel::setthreads(0);
}

TEST(dbfile, OtherTextIsWrittenInTheCanonicalForm) {
  struct Case {
    std::string in, out;
  };
  // Rows "x,y,z" and "u" under p(a,b) leave a grid of one column, so b, y and z are gone from the
  // output. A second empty line after a relation opens a nameless one, which makes "q(b)" its
  // first data row, written as "q", and not a header.
  std::vector<Case> cases = {
      {"", "\n"},
      {"\np(a)\nx", "\np(a)\nx\n\n"},
      {"r(X)\n", "r(X)<-\n\n"},
      {"a<-b", "a<-b\n\n"},
      {"h<-p(X),\n", "h<-p(X)\n\n"},
      {"\np(a,b)\nx,y,z\nu\n", "\np(a)\nx\nu\n\n"},
      {"\np\nx,y\n", "\np(,)\nx,y\n\n"},
      {"\np(a,b)\nx,y,\n", "\np(a,b)\nx,y\n\n"},
      {"\np(a)x,y\n", "\np(a,x,y)\n\n"},
      {"\n\n", "\n()\n\n"},
      {"\np(a)\nx\n\n\nq(b)\ny\n", "\np(a)\nx\n\n()\nq\ny\n\n"},
      {"a<-b\r\n\r\np(x)\r\n1\r\n", "a<-b\n\np(x)\n1\n\n"},
  };
  // Only line ends: the first ends the rules, and from then on each in turn starts a relation
  // with an empty name and no columns, or ends it. Such a relation is written as "()" and an
  // empty line.
  for (int lines = 1; lines <= 6; ++lines) {
    std::string out = "\n";
    // The end of the text closes an open relation as a line end would, so two lines and three
    // lines both give one relation (2 / 2 = 3 / 2 = 1), and four give two.
    for (int relation = 0; relation < lines / 2; ++relation)
      out += "()\n\n";
    std::string lf, crlf;
    for (int line = 0; line < lines; ++line) {
      lf += "\n";
      crlf += "\r\n";
    }
    cases.push_back({lf, out});
    cases.push_back({crlf, out});
  }
  for (const Case& c : cases) {
    fresh();
    loadtext(c.in);
    EXPECT_EQ(written(), c.out) << "in: " << c.in;
  }
}

// Gives each test a directory of its own and a store already loaded with `text`. A fatal failure
// in SetUp keeps the test's body from running, so no test works with an empty directory name.
class dbfilefiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fresh();
    loadtext(text);
  }

  // Already in the canonical form, so a file written from the loaded store must equal it byte for
  // byte.
  const std::string text = "a<-b\n\np(x,y)\n1,2\n\n";
  scratch dir;
};

TEST_F(dbfilefiles, WritesANewFileWithTheModeTheUmaskLeaves) {
  struct Case {
    mode_t umask, mode;
  };
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0666}}) {
    // The umask is put into the name in decimal: 022 gives out18.db and 077 gives out63.db, the
    // names expected in the listing at the end.
    const std::string path = dir.path("out" + std::to_string(c.umask) + ".db");
    // Set back right after the write and before the assertions, since an ASSERT that fails leaves
    // the test at once.
    const mode_t saved = ::umask(c.umask);
    std::string reason;
    const bool ok = fajlba_ir(path, reason);
    ::umask(saved);
    ASSERT_TRUE(ok) << reason;
    EXPECT_EQ(readfile(path), text) << "umask " << std::oct << c.umask;
    EXPECT_EQ(modeof(path), S_IFREG | c.mode) << "umask " << std::oct << c.umask;
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"out0.db", "out18.db", "out63.db"}));
}

TEST_F(dbfilefiles, ReplacesAFileAndKeepsItsMode) {
  const std::string path = dir.path("out.db");
  // None of these is the 0644 that a new file gets under the usual umask of 022, and a new file
  // made with 0666 could not have the execute bit of 0700, so the mode has to come from the old
  // file.
  for (const mode_t mode : {0640, 0604, 0700}) {
    writefile(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    struct stat before {};
    ::stat(path.c_str(), &before);
    std::string reason;
    ASSERT_TRUE(fajlba_ir(path, reason)) << reason;
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(readfile(path), text) << "mode " << std::oct << mode;
    EXPECT_EQ(after.st_mode, S_IFREG | mode) << "mode " << std::oct << mode;
    // A new inode: the old file was replaced, not rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino) << "mode " << std::oct << mode;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.db"});
  }
}

TEST_F(dbfilefiles, ReplacesTheTargetOfASymbolicLink) {
  ASSERT_EQ(::mkdir(dir.path("data").c_str(), 0755), 0);
  const std::string real = dir.path("data/real.db");
  writefile(real, "old\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // rel.db's target is relative to the link's own directory, not the working directory;
  // chain.db reaches it over two more links, one of them absolute.
  ASSERT_EQ(::symlink("real.db", dir.path("data/rel.db").c_str()), 0);
  ASSERT_EQ(::symlink("data/rel.db", dir.path("out.db").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("out.db").c_str(), dir.path("chain.db").c_str()), 0);
  for (const char* name : {"data/rel.db", "out.db", "chain.db"}) {
    // Puts the old content back, so that each name is tested by its own write and not by the one
    // before. This rewrites the file in place and keeps its mode of 0640.
    writefile(real, "old\n");
    std::string reason;
    ASSERT_TRUE(fajlba_ir(dir.path(name), reason)) << name << ": " << reason;
    EXPECT_EQ(readfile(real), text) << name;
    EXPECT_EQ(modeof(real), S_IFREG | 0640) << name;
    EXPECT_TRUE(S_ISLNK(modeof(dir.path(name)))) << name;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"chain.db", "data", "out.db"})) << name;
    EXPECT_EQ(std::filesystem::read_symlink(dir.path("out.db")), "data/rel.db") << name;
  }
  // The target's directory is listed too, as a temporary made beside the real file would not show
  // in the listing of the links' directory.
  EXPECT_EQ(dir.names("data"), (std::vector<std::string>{"real.db", "rel.db"}));
}

TEST_F(dbfilefiles, CreatesTheTargetOfADanglingLink) {
  ASSERT_EQ(::symlink("made.db", dir.path("new.db").c_str()), 0);
  std::string reason;
  ASSERT_TRUE(fajlba_ir(dir.path("new.db"), reason)) << reason;
  EXPECT_EQ(readfile(dir.path("made.db")), text);
  // The link must survive as a link: replacing it with a regular file would give the right content
  // under new.db but leave made.db missing.
  EXPECT_TRUE(S_ISLNK(modeof(dir.path("new.db"))));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"made.db", "new.db"}));
}

TEST_F(dbfilefiles, WritesStandardStreamsInPlace) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const std::string inplace = dir.path("stream.db");
  writefile(inplace, "");
  const int filefd = ::open(inplace.c_str(), O_WRONLY);
  ASSERT_GE(filefd, 0);
  struct stat before {};
  ::stat(inplace.c_str(), &before);

  std::string reason;
  // Nobody reads the pipe until both writes into it are done. That works because the two texts are
  // 18 bytes each and fit in the pipe's buffer; a text larger than the buffer would block here for
  // good.
  EXPECT_TRUE(fajlba_ir("/dev/fd/" + std::to_string(pipefd[1]), reason)) << reason;
  EXPECT_TRUE(fajlba_ir("/proc/self/fd/" + std::to_string(filefd), reason)) << reason;
  // Buffered test output has to leave before descriptor 1 points at the pipe, or it could end up
  // among the bytes compared below. For the same reason the result is kept in a variable and
  // checked once stdout is back.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::dup2(pipefd[1], 1);
  const bool tostdout = fajlba_ir("/dev/stdout", reason);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_TRUE(tostdout) << reason;

  ::close(pipefd[1]);
  std::string piped;
  char buf[4096];
  ssize_t got;
  // The loop ends at end of file, which comes because the pipe's last write end was closed above;
  // with one still open, read would wait forever.
  while ((got = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    piped.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipefd[0]);
  ::close(filefd);
  EXPECT_EQ(piped, text + text);
  struct stat after {};
  ::stat(inplace.c_str(), &after);
  EXPECT_EQ(readfile(inplace), text);
  // The same inode shows that the open file itself was written, not replaced by a new one under
  // its name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"stream.db"});
}

TEST_F(dbfilefiles, WritesAPipeAndADeviceInPlace) {
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO opened for reading with O_NONBLOCK opens at once without a writer, and with this reader
  // in place the writer's open does not wait either. The reader stays open past the write, so the
  // bytes are kept for the read below.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string reason;
  EXPECT_TRUE(fajlba_ir(fifo, reason)) << reason;
  char buf[4096];
  const ssize_t got = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), text);
  EXPECT_TRUE(S_ISFIFO(modeof(fifo)));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pipe"});
  EXPECT_TRUE(fajlba_ir("/dev/null", reason)) << reason;
}

TEST_F(dbfilefiles, FailureLeavesTheOldFileAndNoTemporary) {
  const std::string keep = dir.path("keep.db");
  writefile(keep, "old\n");
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  // The two links point at each other, so following either one ends in ELOOP.
  ASSERT_EQ(::symlink("loop2", dir.path("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir.path("loop2").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", dir.path("full").c_str()), 0);
  // In the sorted order that names() returns; the listing has to be the same after each failure.
  const std::vector<std::string> names = {"full", "keep.db", "loop1", "loop2", "sub"};
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {dir.path("missing/out.db"), "No such file or directory"},
      {dir.path("sub"), "Is a directory"},
      {dir.path("keep.db/out.db"), "Not a directory"},
      {dir.path("loop1"), "Too many levels of symbolic links"},
      {"", "No such file or directory"},
      {"/dev/full", "No space left on device"},
      {dir.path("full"), "No space left on device"},  // a link to a device is followed
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(fajlba_ir(c.path, reason)) << "path: " << c.path;
    EXPECT_EQ(reason, c.reason) << "path: " << c.path;
    EXPECT_EQ(readfile(keep), "old\n") << "path: " << c.path;
    EXPECT_EQ(dir.names(), names) << "path: " << c.path;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("sub"))) << "path: " << c.path;
  }
  EXPECT_TRUE(S_ISLNK(modeof(dir.path("full"))));
}

// The file size limit makes the writes into the temporary fail, for root as well. SIGXFSZ
// keeps its default action, which would end the run.
TEST_F(dbfilefiles, FailedWriteRemovesTheTemporary) {
  const std::string path = dir.path("out.db");
  writefile(path, "old\n");
  // The header and 1999 data rows of "cell,cell" come to about 20000 bytes, far past the limit of
  // 1000 set below.
  addtable("big", 2000, 2, std::vector<std::string>(4000, "cell"));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // The soft limit alone is lowered: a process without privileges may raise it again up to the
  // hard limit, but could not undo a lowered hard limit.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string reason;
  const bool ok = fajlba_ir(path, reason);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "File too large");
  EXPECT_EQ(readfile(path), "old\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.db"});
  // std::signal returns the handler that was in place, so this checks that the default action is
  // in effect again once the write has returned.
  EXPECT_EQ(std::signal(SIGXFSZ, SIG_DFL), SIG_DFL);
}

// The relations may still be sorted while the writing goes on: each is written only once its
// `ready` has returned, a relation kept as text bucket by bucket. Into a temporary, which
// nobody sees before it is whole, the writing starts at once; where the output stands, nothing
// goes before the whole last relation is ready.
TEST_F(dbfilefiles, EachRelationWaitsForItsReady) {
  const std::string db = "a<-b\n\np(x)\n1\n\nq(y)\n2\n\nr(z)\n3\n\n";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const std::string pipe = "/dev/fd/" + std::to_string(pipefd[1]);
  using call = std::pair<int, std::ptrdiff_t>;  // a relation, and a bucket or -1 for all of it
  struct Case {
    std::string path;
    bool astext;
    std::vector<call> calls;
    std::size_t names;  // in the directory at each call: a temporary beside the output
  };
  // With the pipe, ready(2, -1) comes first, for the whole last relation, and then the loop over
  // the relations asks for 0, 1 and 2 as usual, so relation 2 is asked for twice.
  const Case cases[] = {
      {dir.path("out.db"), false, {{0, -1}, {1, -1}, {2, -1}}, 2},
      {pipe, false, {{2, -1}, {0, -1}, {1, -1}, {2, -1}}, 1},
      // One bucket each: asked for before the buckets are counted, then for the round.
      {dir.path("out.db"), true, {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {2, 0}, {2, 0}}, 2},
  };
  std::string piped;
  for (const Case& c : cases) {
    fresh();
    loadtext(db, c.astext);
    const std::string want = written();
    writefile(dir.path("out.db"), "old\n");
    std::vector<call> calls;
    std::vector<std::size_t> names;
    std::string reason;
    ASSERT_TRUE(fajlba_ir(c.path, reason,
                          [&](int k, std::ptrdiff_t bucket) {
                            calls.emplace_back(k, bucket);
                            // Counted inside the callback, as a temporary is there only while the
                            // write goes on: two names are out.db and the temporary, one name
                            // means that none was made.
                            names.push_back(dir.names().size());
                          }))
        << c.path << ": " << reason;
    EXPECT_EQ(calls, c.calls) << c.path << (c.astext ? " as text" : "");
    EXPECT_EQ(names, std::vector<std::size_t>(c.calls.size(), c.names)) << c.path;
    if (c.path == pipe) {
      EXPECT_EQ(readfile(dir.path("out.db")), "old\n");  // the pipe's run left it alone
      piped = want;
    } else {
      EXPECT_EQ(readfile(c.path), want);
    }
  }
  ::close(pipefd[1]);
  // One byte longer than expected, so that a surplus byte in the pipe would make the read return
  // too much.
  std::string got(piped.size() + 1, '\0');
  EXPECT_EQ(::read(pipefd[0], got.data(), got.size()), static_cast<ssize_t>(piped.size()));
  ::close(pipefd[0]);
  EXPECT_EQ(got.substr(0, piped.size()), piped);
}

// A sort that runs out of memory while the first relations are written: the writing ends, the
// temporary goes, the old output stays, and the failure reaches the caller.
TEST_F(dbfilefiles, AFailedReadyLeavesTheOldFile) {
  const std::string path = dir.path("out.db");
  writefile(path, "old\n");
  fresh();
  loadtext("a<-b\n\np(x)\n1\n\nq(y)\n2\n\n");
  std::string reason;
  EXPECT_THROW(fajlba_ir(path, reason,
                         [](int k, std::ptrdiff_t) {
                           // Relation 0 is let through, so the exception comes when the rules and
                           // the first relation have already been handed to the output.
                           if (k == 1) throw std::bad_alloc();
                         }),
               std::bad_alloc);
  EXPECT_EQ(readfile(path), "old\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.db"});
}

TEST_F(dbfilefiles, ReadOnlyDirectoryFails) {
  const std::string path = dir.path("out.db");
  writefile(path, "old\n");
  ASSERT_TRUE(givetonobody(dir.dir) && givetonobody(path));
  // The old file itself stays writable by its owner; what is missing is the right to create or
  // rename names in the directory. The writer must report that and not fall back to writing the
  // old file in place. The mode bits would not hold root back, hence the write through asnobody.
  ASSERT_EQ(::chmod(dir.dir.c_str(), 0555), 0);
  const std::string got = asnobody([&] {
    std::string reason;
    return fajlba_ir(path, reason) ? "written" : reason;
  });
  EXPECT_EQ(got, "Permission denied");
  EXPECT_EQ(readfile(path), "old\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.db"});
}

TEST_F(dbfilefiles, LargeOutputArrivesWhole) {
  fresh();
  const std::int64_t rows = 300000;
  std::vector<std::string> cells;
  for (std::int64_t i = 0; i < rows * 2; ++i) {
    cells.push_back(std::to_string(i * 7919));
  }
  addrule("h(X)", {"big(X,Y)"});
  addtable("big", rows, 2, cells);
  const std::string want = written();
  // Guards the test itself: if the cells were ever made shorter, the output might no longer be
  // large enough to need many writes.
  ASSERT_GT(want.size(), std::size_t{3} << 20);
  const std::string path = dir.path("out.db");
  std::string reason;
  ASSERT_TRUE(fajlba_ir(path, reason)) << reason;
  EXPECT_TRUE(readfile(path) == want);
}

// Room set aside for more than is written, for less, or for more than the system allows:
// the output holds what was written and nothing after it.
TEST_F(dbfilefiles, ReservedRoomLeavesOnlyWhatWasWritten) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t room;
    std::size_t bytes;
  };
  for (const Case c : {Case{8 * mib, (3 << 20) + 5}, Case{mib, 3 << 20},
                       Case{std::uint64_t{1} << 62, 2 << 20}, Case{4 * mib, 0}}) {
    std::string want(c.bytes, 'x');
    // Puts a letter every 4093 bytes, which does not line up with blocks of 4096, and steps it by
    // 4093 % 26 = 11: 'a' at 0, 'l' at 4093. A piece lost or put in the wrong place then changes
    // the text, which a run of equal bytes could hide.
    for (std::size_t i = 0; i < want.size(); i += 4093)
      want[i] = static_cast<char>('a' + i % 26);
    // The cases share one path, so the last one, with no bytes at all, has to replace the 2 MiB of
    // the case before with an empty file.
    const std::string path = dir.path("out.db");
    std::string reason;
    ASSERT_TRUE(writefile(
        path,
        [&](outstream& out) {
          out.reserve(c.room);
          out.put(std::string_view(want).substr(0, want.size() / 2));
          out.reserve(c.room);  // from where the writing stands: more room, or none
          out.put(std::string_view(want).substr(want.size() / 2));
        },
        reason))
        << reason;
    EXPECT_TRUE(readfile(path) == want) << "room " << c.room << ", " << c.bytes << " bytes";
  }
}

TEST_F(dbfilefiles, InputAndOutputMayBeOneFile) {
  const std::string path = dir.path("db");
  writefile(path, "r(X)\n\np(a,b)\nx,y,z\nu\n");
  fresh();
  std::string reason;
  // The load is complete before the write begins, so the store no longer depends on the file that
  // is replaced. The result is the canonical form: "<-" is added to the bare rule, and the grid
  // narrows to one column.
  ASSERT_TRUE(LOAD(path, reason)) << reason;
  ASSERT_TRUE(fajlba_ir(path, reason)) << reason;
  EXPECT_EQ(readfile(path), "r(X)<-\n\np(a)\nx\nu\n\n");
}

}  // namespace
