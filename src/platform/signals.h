// The signals that end the run, and the guard that keeps them off worker threads. The main
// thread holds them back while it makes or renames the temporary output, whose removal their
// handler does, and the pause holds them back outside its poll, which they end: taken by a worker
// meanwhile, a signal's handler ran beside that work instead of after it, and a temporary made in
// that window could stay behind.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

// The signals whose default action ends the run, which a user sends to stop it.
inline constexpr int endingsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Those signals, and with `jobcontrol` the stop and continue of a job too.
inline sigset_t endingset(bool jobcontrol) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : endingsignals)
    sigaddset(&set, sig);
  if (jobcontrol) {
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
  }
  return set;
}

// Held while a worker thread is made: the thread starts with the ending signals and the stop
// and continue of a job blocked, and the maker's own mask comes back at the end. Those signals
// then go to the main thread, as soon as it takes them.
class workersignals {
 public:
  workersignals() {
    const sigset_t set = endingset(true);
    pthread_sigmask(SIG_BLOCK, &set, &saved);
  }
  ~workersignals() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  workersignals(const workersignals&) = delete;
  workersignals& operator=(const workersignals&) = delete;

 private:
  sigset_t saved;
};
#else
// A console's Ctrl-C comes to a thread of its own on Windows, and no other such signal comes.
// The guard does nothing, but stands where it stands as the other does: not a trivial type, it
// is no unused variable to the compiler.
class workersignals {
 public:
  workersignals() {}   // NOLINT(modernize-use-equals-default)
  ~workersignals() {}  // NOLINT(modernize-use-equals-default)
  workersignals(const workersignals&) = delete;
  workersignals& operator=(const workersignals&) = delete;
};
#endif
