#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace {

constexpr std::size_t endingcount = sizeof endingsignals / sizeof endingsignals[0];

// The handlers only note what came. Every signal they catch stays blocked except inside ppoll,
// so the wait's own code runs between signals and does the work: restoring the terminal,
// stopping, setting it raw again, ending.
volatile sig_atomic_t ending = 0;
volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t continued = 0;

void note(int sig) {
  if (sig == SIGTSTP) {
    stopping = 1;
  } else if (sig == SIGCONT) {
    stopping = 0;  // as the kernel drops a stop signal still pending when SIGCONT comes
    continued = 1;
  } else {
    ending = sig;
  }
}

void say(const char* s) {
  std::size_t left = std::strlen(s);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, s, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A process outside the terminal's foreground process group is stopped by SIGTTOU when it
// sets the terminal and by SIGTTIN when it reads it: a background job must not touch it.
bool foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// One signal's handler for the length of the wait. A signal the process was started with
// ignored stays ignored, as its starter asked.
class caught {
 public:
  explicit caught(int signal) : sig(signal) {
    sigaction(sig, nullptr, &old);
    noting();
  }
  caught(const caught&) = delete;
  caught& operator=(const caught&) = delete;
  ~caught() { sigaction(sig, &old, nullptr); }

  void noting() const { take(old.sa_handler == SIG_IGN ? SIG_IGN : note); }

  // Takes the default action now: for SIGTSTP the process stops here and goes on when
  // continued; an ending signal does not return.
  void deliver() const {
    take(SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);  // pending while blocked; the unblock below delivers it
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    sigprocmask(SIG_BLOCK, &only, nullptr);
  }

 private:
  void take(void (*handler)(int)) const {
    struct sigaction act {};
    act.sa_handler = handler;
    sigfillset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }

  int sig;
  struct sigaction old {};
};

// Blocks the signals that the wait handles itself; `before` gets the mask that was.
void blockhandled(sigset_t& before) {
  const sigset_t handled = endingset(true);
  sigprocmask(SIG_BLOCK, &handled, &before);
}

// The wait for one key, raw and without echo, with the handlers in place for its length.
// Requires: the signals that blockhandled blocks are blocked, and the flags are clear.
class keywait {
 public:
  keywait(const termios& was, const sigset_t& mask) : saved(was), raw(was), before(mask) {
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
  }
  keywait(const keywait&) = delete;
  keywait& operator=(const keywait&) = delete;

  void run() {
    israw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    bool waiting = israw;
    // After the setting: a key pressed as soon as the prompt shows must not be echoed.
    say(presskey);
    while (waiting) {
      pollfd key{STDIN_FILENO, POLLIN, 0};
      const int ready = ppoll(&key, 1, nullptr, &before);
      if (ready > 0) {
        char k;
        [[maybe_unused]] const ssize_t ignored = read(STDIN_FILENO, &k, 1);
        break;
      }
      if (ready < 0 && errno != EINTR) break;
      waiting = react();
    }
    if (israw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The prompt's line is ended only where it is still ours: in the background the shell has
    // the terminal.
    if (foreground()) say("\n");
  }

 private:
  // Does what the signals noted since the last look ask for; false when the wait is over.
  bool react() {
    // A signal that ends or stops the program must not leave the terminal without echo.
    if (ending != 0 || stopping != 0) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      israw = false;
    }
    if (ending != 0) {
      for (std::size_t i = 0; i < endingcount; ++i) {
        if (endingsignals[i] == ending) endings[i].deliver();
      }
    }
    if (stopping != 0) {
      stopping = 0;
      tstp.deliver();
      tstp.noting();
      continued = 1;
    }
    if (continued != 0) {
      continued = 0;
      // Continued in the background, the job no longer waits; in the foreground the shell may
      // have reset the terminal while it was stopped.
      israw = foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
      return israw;
    }
    return true;
  }

  const caught endings[endingcount] = {caught(SIGINT), caught(SIGTERM), caught(SIGHUP),
                                       caught(SIGQUIT)};
  const caught tstp{SIGTSTP}, cont{SIGCONT};
  const termios saved;
  termios raw;
  const sigset_t before;
  bool israw = false;
};

}  // namespace

void szunet() {
  if (!isatty(STDIN_FILENO)) return;
  sigset_t before;
  // Blocked before the foreground test: a Ctrl-Z now waits until the terminal is set, so the
  // job cannot be sent to the background between the test and the setting.
  blockhandled(before);
  struct termios saved;
  if (!foreground() || tcgetattr(STDIN_FILENO, &saved) != 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  ending = 0;
  stopping = 0;
  continued = 0;
  keywait(saved, before).run();
  sigprocmask(SIG_SETMASK, &before, nullptr);
}
