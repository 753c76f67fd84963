// The pause at the end of every run: on a terminal it waits for one key, read raw and without
// echo, and leaves the terminal as it found it; without a terminal, or in a background job, it
// returns at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "pty.h"
#include "run.h"

namespace {

const std::string prompt = "Press any key to continue . . .";
const std::string usage = "Nem megfelel\xF5 ind\xEDt\xE1s, k\xE9t param\xE9tert meg kell adni!";

// A shell's part in job control, played by a helper process that leads a session on the
// terminal: it starts ddb as a job in a process group of its own, in the terminal's foreground
// or in the background, and tells the test what becomes of it. A job stopped by the terminal
// is continued as the shell's fg or bg would continue it, when the test says which.
class job {
 public:
  job(const pty& term, const std::vector<std::string>& args, bool foreground) {
    std::vector<std::string> words = args;
    words.insert(words.begin(), DDB_PATH);
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipe");
    }
    shell = fork();
    if (shell < 0) throw std::runtime_error("fork failed");
    if (shell == 0) {
      close(up[0]);  // else the helper would never see the test close its end of the orders
      close(down[1]);
      lead(term.slave, argv.data(), foreground, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    events = up[0];
    orders = down[1];
    if (!readall(&ddb, sizeof ddb, patience)) throw std::runtime_error("the job did not start");
  }
  ~job() {
    if (!ended) kill(ddb, SIGKILL);
    close(orders);  // lets a shell that waits for an order go on to reap the job
    int status = 0;
    waitpid(shell, &status, 0);
    close(events);
  }
  job(const job&) = delete;
  job& operator=(const job&) = delete;

  // What the job did next, within `ms`: 's' it stopped, 'e' it ended (then `code` holds its
  // code), or 0 when nothing happened.
  char next(int ms) {
    char event = 0;
    if (!readall(&event, 1, ms)) return 0;
    if (event == 'e') {
      if (!readall(&code, sizeof code, ms)) return 0;
      ended = true;
    }
    return event;
  }

  // After a stop: 'f' brings the job to the foreground and continues it, 'b' continues it in
  // the background.
  void order(char what) { ASSERT_EQ(write(orders, &what, 1), 1); }

  int code = -1;

 private:
  // In the helper. Nothing here allocates: the test process forked it.
  [[noreturn]] static void lead(int tty, char** argv, bool foreground, int events, int orders) {
    setsid();
    ioctl(tty, TIOCSCTTY, 0);
    // A shell takes the terminal back from a job that stopped, from the background.
    signal(SIGTTOU, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // Set by the job itself before the exec, so that ddb never starts outside the foreground.
      if (foreground) tcsetpgrp(tty, getpid());
      // Ignored signals stay ignored across exec: the job must get a shell's defaults.
      for (const int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, SIG_DFL);
      }
      if (dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0) _exit(126);
      alarm(300);  // a job that hangs fails its test instead of stopping the suite
      execv(argv[0], argv);
      _exit(127);
    }
    setpgid(pid, pid);
    if (write(events, &pid, sizeof pid) != sizeof pid) _exit(1);
    while (true) {
      int status = 0;
      if (waitpid(pid, &status, WUNTRACED) != pid) _exit(1);
      if (WIFSTOPPED(status)) {
        tcsetpgrp(tty, getpgrp());
        if (write(events, "s", 1) != 1) _exit(1);
        char what = 0;
        if (read(orders, &what, 1) == 1) {
          if (what == 'f') tcsetpgrp(tty, pid);
          kill(-pid, SIGCONT);
        }
        continue;
      }
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (write(events, "e", 1) != 1 || write(events, &code, sizeof code) != sizeof code) {
        _exit(1);
      }
      _exit(0);
    }
  }

  bool readall(void* to, std::size_t size, int ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    char* at = static_cast<char*>(to);
    while (size > 0) {
      pollfd p{events, POLLIN, 0};
      if (poll(&p, 1, msleft(deadline)) <= 0) return false;
      const ssize_t got = read(events, at, size);
      if (got <= 0) return false;
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  pid_t shell = -1, ddb = -1;
  int events = -1, orders = -1;
  bool ended = false;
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

TEST(pause, InABackgroundJobItDoesNotWait) {
  tempdir tmp;
  writefile(tmp / "in.db", "p(X)<-q(X)\n\nq(a)\n'x'\n\n");
  // Unasked warnings keep out of the terminal too: the shell's line is not ddb's.
  writefile(tmp / "warns.db", "p(X)<-Q(X)\n\nq(a)\n'x'\n\n");
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string shows;
  };
  const Case cases[] = {{"the usage message", {}, usage + "\r\n"},
                        {"a whole run", {tmp / "in.db", tmp / "out.db"}, ""},
                        {"a run with a warning", {tmp / "warns.db", tmp / "out.db"}, ""}};
  for (const Case& c : cases) {
    pty term;
    const termios before = term.settings();
    job ddb(term, c.args, /*foreground=*/false);
    // A background job that touches the terminal is stopped by it, and would wait for fg.
    EXPECT_EQ(ddb.next(patience), 'e') << c.label << ": it did not end on its own";
    EXPECT_EQ(ddb.code, 0) << c.label;
    while (term.readsome(50)) {
    }
    EXPECT_EQ(term.shown, c.shows) << c.label;
    expectsame(term.settings(), before, c.label);
  }
}

TEST(pause, StoppedDuringTheWaitItRestoresThenWaitsAgainOnlyInTheForeground) {
  struct Case {
    std::string label;
    char order;  // how the shell continues the job
    bool waits;
  };
  const Case cases[] = {{"fg", 'f', true}, {"bg", 'b', false}};
  for (const Case& c : cases) {
    pty term;
    const termios before = term.settings();
    job ddb(term, {}, /*foreground=*/true);
    ASSERT_TRUE(term.showed(prompt, 0, patience) && term.raw(patience))
        << c.label << ": shown " << term.shown;
    ASSERT_EQ(write(term.master, "\x1a", 1), 1);  // Ctrl-Z
    ASSERT_EQ(ddb.next(patience), 's') << c.label;
    expectsame(term.settings(), before, c.label + ", while stopped");
    const std::size_t end = term.shown.size();
    ddb.order(c.order);
    if (c.waits) {
      ASSERT_TRUE(term.raw(patience)) << c.label << ": not raw again after the continue";
      EXPECT_EQ(ddb.next(200), 0) << c.label << ": ended before a key";
      ASSERT_EQ(write(term.master, "k", 1), 1);
    }
    ASSERT_EQ(ddb.next(patience), 'e') << c.label << ": did not end";
    EXPECT_EQ(ddb.code, 0) << c.label;
    while (term.readsome(50)) {
    }
    // In the background the line is the shell's: the prompt's line end is not ddb's to write.
    EXPECT_EQ(term.shown.substr(end), c.waits ? "\r\n" : "") << c.label;
    expectsame(term.settings(), before, c.label + ", at the end");
  }
}

}  // namespace
