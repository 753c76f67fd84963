// The progress line on a terminal: it moves while the input is still being read, and it is
// wiped before the output goes to the same terminal. And the warnings, which a terminal as
// standard error gets unasked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pty.h"
#include "run.h"

namespace {

// What a terminal shows for a text written to it: each line end becomes CR LF.
std::string onterminal(const std::string& text) {
  std::string shown;
  for (const char ch : text) {
    if (ch == '\n') shown += '\r';
    shown += ch;
  }
  return shown;
}

TEST(progress, MovesDuringTheLoadAndIsWipedBeforeOutputToTheSameTerminal) {
  const std::string wipe = "\r\x1b[K", prompt = "Press any key to continue . . .";
  // The output reaches the terminal as the program's own standard output, or opened by its
  // name.
  for (const bool byname : {false, true}) {
    const std::string label = byname ? "the terminal's name" : "/dev/stdout";
    tempdir tmp;
    const std::string in = tmp / "in.db";
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    // Open for writing before ddb starts, so that its open does not wait, and until the test
    // closes it, so that the input ends only then.
    const int feed = open(in.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    pty term;
    const std::string out = byname ? ptsname(term.master) : "/dev/stdout";
    const pid_t pid = startddb({in, out}, term.slave, term.slave, term.slave);
    const std::string head = "p(X)<-q(X)\n\nq(a)\n", row = "'x'\n";
    bool fed = write(feed, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    // The line shows only once the run has lasted a second. Each row fed is one more read for
    // the loader, and so one more chance for the line to be drawn.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(patience);
    bool moved = false;
    while (fed && !moved && msleft(deadline) > 0) {
      fed = write(feed, row.data(), row.size()) == static_cast<ssize_t>(row.size());
      moved = term.showed("loading", 0, 20);
    }
    close(feed);
    const bool prompted = moved && term.showed(prompt, 0, patience) && term.raw(patience);
    if (prompted) {
      EXPECT_EQ(write(term.master, "k", 1), 1) << label;
    }
    const int code = prompted ? waitddb(pid, patience) : -1;
    if (code == -1) killddb(pid);
    ASSERT_TRUE(moved) << label << ": no progress line during the load; shown " << term.shown;
    ASSERT_TRUE(prompted) << label << ": shown " << term.shown;
    EXPECT_EQ(code, 0) << label;
    while (term.readsome(50)) {
    }
    // The rows all say 'x', so however many were fed, one stays.
    const std::string text = onterminal("p(X)<-q(X)\n\nq(a)\n'x'\n\np(X)\n'x'\n\n");
    const std::size_t at = term.shown.find(text);
    ASSERT_NE(at, std::string::npos) << label << ": shown " << term.shown;
    EXPECT_TRUE(term.shown.substr(0, at).ends_with(wipe)) << label << ": shown " << term.shown;
    EXPECT_EQ(term.shown.substr(at), text + prompt + "\r\n") << label;
  }
}

// A person at a console sees the warnings without asking; a file as standard error stays
// silent, and the output is the same either way.
TEST(warnings, ShowWhenStandardErrorIsATerminal) {
  const std::string prompt = "Press any key to continue . . .";
  tempdir tmp;
  const std::string in = tmp / "in.db";
  writefile(in, "p(X)<-q(X)\nr(X)<-p(X),Q(X)\n\nq(a)\n'x'\n\n");
  pty term;
  const int out = open((tmp / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t pid = startddb({in, tmp / "told.db"}, term.slave, out, term.slave);
  close(out);
  const bool prompted = term.showed(prompt, 0, patience) && term.raw(patience);
  if (prompted) {
    EXPECT_EQ(write(term.master, "k", 1), 1);
  }
  const int code = prompted ? waitddb(pid, patience) : -1;
  if (code == -1) killddb(pid);
  ASSERT_TRUE(prompted) << "shown " << term.shown;
  EXPECT_EQ(code, 0);
  while (term.readsome(50)) {
  }
  EXPECT_EQ(term.shown, onterminal(in +
                                   ":2: warning: there is no relation 'Q', so 'Q(X)' gives no "
                                   "rows; did you mean 'q'?\n" +
                                   prompt + "\n"));
  EXPECT_EQ(readfile(tmp / "stdout"), "");

  const outcome silent = runddb({in, tmp / "out.db"});
  EXPECT_EQ(silent.code, 0);
  EXPECT_EQ(silent.err, "");
  EXPECT_EQ(readfile(tmp / "out.db"),
            "p(X)<-q(X)\nr(X)<-p(X),Q(X)\n\nq(a)\n'x'\n\np(X)\n'x'\n\nr(X)\n\n");
  EXPECT_EQ(readfile(tmp / "told.db"), readfile(tmp / "out.db"));
}

}  // namespace
