#include "platform/messages.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <cstdlib>

void szunet() { std::system("PAUSE"); }

#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct termios saved;

const int endingsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// A signal that ends the wait must not leave the terminal without echo. tcsetattr is
// async-signal-safe; the signal is then delivered again with its default action.
void restore(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  signal(sig, SIG_DFL);
  raise(sig);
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

}  // namespace

void szunet() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
  say(presskey);
  struct sigaction old[sizeof endingsignals / sizeof endingsignals[0]];
  struct sigaction act {};
  act.sa_handler = restore;
  sigemptyset(&act.sa_mask);
  for (std::size_t i = 0; i < sizeof endingsignals / sizeof endingsignals[0]; ++i) {
    sigaction(endingsignals[i], &act, &old[i]);
  }
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  for (std::size_t i = 0; i < sizeof endingsignals / sizeof endingsignals[0]; ++i) {
    sigaction(endingsignals[i], &old[i], nullptr);
  }
  say("\n");
}
#endif
