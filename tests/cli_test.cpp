// The program's promises on its command line, its messages and its exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "run.h"

namespace {

// The escapes are single ISO-8859-2 bytes. A hex escape takes in every hex digit after it, so a
// letter from a to f right behind one would need the literal split.
const std::string usage = "Nem megfelel\xF5 ind\xEDt\xE1s, k\xE9t param\xE9tert meg kell adni!\n";
const std::string smalldb = "p(X)<-q(X)\n\nq(a)\n'x'\n\n";
const std::string smallout = "p(X)<-q(X)\n\nq(a)\n'x'\n\np(X)\n'x'\n\n";

TEST(cli, TooFewArgumentsPrintTheUsageOnly) {
  ASSERT_EQ(usage.size(), 53u);  // 52 bytes of ISO-8859-2 text and the line end
  tempdir tmp;
  const std::string in = tmp / "in.db";
  writefile(in, smalldb);
  // The second list names an input that exists and is well formed, so only the missing output can
  // bring up the usage.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{in}}) {
    const outcome o = runddb(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, usage);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path),
                          std::filesystem::directory_iterator()),
            1);  // nothing was created
}

TEST(cli, ArgumentsAfterTheSecondAreIgnored) {
  tempdir tmp;
  writefile(tmp / "in.db", smalldb);
  const outcome o = runddb({tmp / "in.db", tmp / "out.db", tmp / "third.db", "-x"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readfile(tmp / "out.db"), smallout);
  EXPECT_FALSE(std::filesystem::exists(tmp / "third.db"));
}

TEST(cli, UnreadableInputLeavesTheOutputAlone) {
  tempdir tmp;
  const std::string out = tmp / "out.db";
  std::filesystem::create_directory(tmp / "adir");
  struct Case {
    std::string input, reason;
  };
  // Linux lets a directory be opened for reading and fails only the read, so the two reasons come
  // from different steps.
  const Case cases[] = {{tmp / "missing.db", "No such file or directory"},
                        {tmp / "adir", "Is a directory"}};
  for (const Case& c : cases) {
    // Written afresh for each case, so that damage done by one run can't show up in the next.
    writefile(out, "precious\n");
    const outcome o = runddb({c.input, out});
    EXPECT_EQ(o.code, 1) << c.input;
    EXPECT_EQ(o.err,
              "Nem siker\xFClt megnyitni a bemeneti f\xE1jlt: " + c.input + ": " + c.reason + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(readfile(out), "precious\n") << c.input;
  }
  std::filesystem::remove(out);
  runddb({tmp / "missing.db", out});
  EXPECT_FALSE(std::filesystem::exists(out));  // not even created
}

TEST(cli, OutputMayReplaceTheInput) {
  tempdir tmp;
  const std::string db = tmp / "db";
  writefile(db, smalldb);
  // 0640 is neither mkstemp's 0600 nor the 0644 of a usual umask, so finding it afterwards means
  // the mode was carried over.
  chmod(db.c_str(), 0640);
  const outcome o = runddb({db, db});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readfile(db), smallout);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path),
                          std::filesystem::directory_iterator()),
            1);  // no temporary left behind
}

TEST(cli, CarriageReturnLineEndsReadLikeLineFeeds) {
  tempdir tmp;
  // Cells at line ends matter here: the 'y' ending the first row of p must join the 'y' starting
  // the second, giving x,z in gp, and 20 must pass N>10 where 5 fails. A carriage return kept in a
  // cell would upset either.
  const std::string lf =
      "gp(X,Z)<-p(X,Y),p(Y,Z)\nq(X)<-v(X,N),N>10\n\np(c1,c2)\n'x','y'\n"
      "'y','z'\n\nv(c1,c2)\n'x',5\n'y',20\n";
  std::string crlf;
  for (const char ch : lf)
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  writefile(tmp / "lf.db", lf);
  writefile(tmp / "crlf.db", crlf);
  EXPECT_EQ(runddb({tmp / "lf.db", tmp / "lf.out"}).code, 0);
  EXPECT_EQ(runddb({tmp / "crlf.db", tmp / "crlf.out"}).code, 0);
  EXPECT_EQ(readfile(tmp / "crlf.out"), readfile(tmp / "lf.out"));
  // Together with the equality above, this rules out carriage returns in both outputs.
  EXPECT_EQ(readfile(tmp / "lf.out").find('\r'), std::string::npos);
}

TEST(cli, StandardOutputCanBeTheOutput) {
  tempdir tmp;
  writefile(tmp / "in.db", smalldb);
  const outcome o = runddb({tmp / "in.db", "/dev/stdout"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, smallout);
}

}  // namespace
