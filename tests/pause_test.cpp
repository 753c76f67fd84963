// The pause at the end of every run: on a terminal it waits for one key, read raw and without
// echo, and leaves the terminal as it found it; without a terminal it returns at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "run.h"

namespace {

const std::string prompt = "Press any key to continue . . .";
const std::string usage = "Nem megfelel\xF5 ind\xEDt\xE1s, k\xE9t param\xE9tert meg kell adni!";

// Every wait is bounded by this, so a pause that never returns fails its test.
constexpr int patience = 30000;

using clock_type = std::chrono::steady_clock;

int msleft(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A pseudo-terminal. The program gets its slave side as standard input, output and error and
// as its controlling terminal; the test writes keys to the master side, reads what the program
// shows there, and reads the terminal's settings through its own descriptor of the slave.
class pty {
 public:
  pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave side");
  }
  ~pty() {
    close(slave);
    close(master);
  }
  pty(const pty&) = delete;
  pty& operator=(const pty&) = delete;

  // Reads what the program shows until `text` has appeared after `from`, or `ms` pass.
  bool showed(const std::string& text, std::size_t from, int ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (shown.find(text, from) == std::string::npos) {
      if (!readsome(msleft(deadline))) return false;
    }
    return true;
  }

  // Reads whatever is there within `ms`; false when nothing came.
  bool readsome(int ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) return false;
    shown.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  termios settings() const {
    termios t{};
    if (tcgetattr(slave, &t) != 0) throw std::runtime_error("tcgetattr failed");
    return t;
  }

  // Waits until the program has turned canonical input and echo off, as it does right after
  // showing the prompt. No event tells of that, so the settings are looked at between short
  // reads of the master side.
  bool raw(int ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while ((settings().c_lflag & (ICANON | ECHO)) != 0) {
      if (msleft(deadline) == 0) return false;
      readsome(10);
    }
    return true;
  }

  int master = -1, slave = -1;
  std::string shown;
};

void expectsame(const termios& after, const termios& before, const std::string& label) {
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO)) << label;
  EXPECT_EQ(after.c_lflag, before.c_lflag) << label;
  EXPECT_EQ(after.c_iflag, before.c_iflag) << label;
  EXPECT_EQ(after.c_oflag, before.c_oflag) << label;
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]) << label;
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]) << label;
}

TEST(pause, WaitsForOneKeyWithoutEchoAndRestoresTheTerminal) {
  tempdir tmp;
  writefile(tmp / "in.db", "p(X)<-q(X)\n\nq(a)\n'x'\n\n");
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string before;  // what the run shows before the prompt
  };
  const Case cases[] = {{"the usage message", {}, usage + "\r\n"},
                        {"a whole run", {tmp / "in.db", tmp / "out.db"}, ""}};
  for (const Case& c : cases) {
    pty term;
    const termios before = term.settings();
    ASSERT_EQ(before.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    const pid_t pid = startddb(c.args, term.slave, term.slave, term.slave);
    const bool prompted = term.showed(prompt, 0, patience) && term.raw(patience);
    if (!prompted) killddb(pid);
    ASSERT_TRUE(prompted) << c.label << ": shown " << term.shown;
    EXPECT_EQ(term.shown, c.before + prompt) << c.label;
    // Ended by now, it would not be waiting.
    const int early = waitddb(pid, 200);
    if (early != -1) ADD_FAILURE() << c.label << ": ended before a key, exit " << early;

    // One key, no line end: canonical input would hold it back until Enter.
    ASSERT_EQ(write(term.master, "k", 1), 1);
    const int code = early != -1 ? early : waitddb(pid, patience);
    if (code == -1) killddb(pid);
    EXPECT_EQ(code, 0) << c.label;
    const std::size_t end = term.shown.size();
    EXPECT_TRUE(term.showed("\r\n", end, patience)) << c.label;
    term.readsome(50);  // anything more, such as an echoed key, would show up here
    EXPECT_EQ(term.shown.substr(end), "\r\n") << c.label << ": the key was echoed or more shown";
    expectsame(term.settings(), before, c.label);
  }
  EXPECT_EQ(readfile(tmp / "out.db"), "p(X)<-q(X)\n\nq(a)\n'x'\n\np(X)\n'x'\n\n");
}

TEST(pause, SignalDuringTheWaitRestoresTheTerminal) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    pty term;
    const termios before = term.settings();
    const pid_t pid = startddb({}, term.slave, term.slave, term.slave);
    const bool prompted = term.showed(prompt, 0, patience) && term.raw(patience);
    if (!prompted) killddb(pid);
    ASSERT_TRUE(prompted) << "signal " << sig << ": shown " << term.shown;
    kill(pid, sig);
    const int code = waitddb(pid, patience);
    if (code == -1) killddb(pid);
    EXPECT_EQ(code, 128 + sig) << "the signal, with its default action, ends the program";
    expectsame(term.settings(), before, "signal " + std::to_string(sig));
  }
}

TEST(pause, WithoutATerminalItDoesNotWait) {
  tempdir tmp;
  // A pipe that stays open: a pause that read a key anyway would wait here, where /dev/null
  // would hand it the end of the file at once.
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
  const int out = open((tmp / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  const pid_t pid = startddb({}, keys[0], out, err);
  const int code = waitddb(pid, patience);
  if (code == -1) killddb(pid);
  close(keys[0]);
  close(keys[1]);
  close(out);
  close(err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readfile(tmp / "stdout"), usage + "\n");
  EXPECT_EQ(readfile(tmp / "stderr"), "");
}

}  // namespace
