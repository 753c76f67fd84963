// A pseudo-terminal for the tests that run the program on a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

// Every wait is bounded by this, so a program that never gets there fails its test.
inline constexpr int patience = 30000;

using clock_type = std::chrono::steady_clock;

inline int msleft(clock_type::time_point deadline) {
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
