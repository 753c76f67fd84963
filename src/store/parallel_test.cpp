#include "store/parallel.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

class parallelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    parallel::setthreads(0);
    parallel::grain = 1 << 16;
  }
};

TEST_F(parallelTest, RangesCoverEveryItemOnceForAnyThreadCount) {
  parallel::grain = 3;
  for (const int threads : {1, 2, 3, 4, 7}) {
    parallel::setthreads(threads);
    for (const std::int64_t n : {0, 1, 2, 5, 6, 100, 1001}) {
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
      std::atomic<int> parts{0};
      parallel::forrange(n, [&](std::int64_t begin, std::int64_t end, int) {
        ++parts;
        for (std::int64_t i = begin; i < end; ++i)
          ++seen[static_cast<std::size_t>(i)];
      });
      for (std::int64_t i = 0; i < n; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << threads << " threads, item " << i;
      EXPECT_LE(parts, std::max(1, threads)) << n;
      EXPECT_EQ(parts, n == 0 ? 0 : parallel::partsfor(n)) << n;
    }
  }
}

TEST_F(parallelTest, APartsFailureReachesTheCallerAfterEveryPartEnded) {
  parallel::setthreads(4);
  std::atomic<int> ended{0};
  EXPECT_THROW(parallel::run(4,
                             [&](int part) {
                               ++ended;
                               if (part == 2) throw std::bad_alloc();
                             }),
               std::bad_alloc);
  EXPECT_EQ(ended, 4);
  // The threads that served the failed call serve the next.
  std::atomic<int> again{0};
  parallel::run(4, [&](int) { ++again; });
  EXPECT_EQ(again, 4);
}

// Calls one after another with part counts up and down, so that the waiting threads are
// sometimes more than a call's parts: each part of each call runs exactly once.
TEST_F(parallelTest, EveryPartOfEveryCallRunsOnce) {
  parallel::setthreads(5);
  for (int call = 0; call < 400; ++call) {
    const int parts = 1 + (call * 7) % 5;
    std::vector<std::atomic<int>> ran(static_cast<std::size_t>(parts));
    parallel::run(parts, [&](int part) { ++ran[static_cast<std::size_t>(part)]; });
    for (int p = 0; p < parts; ++p)
      ASSERT_EQ(ran[static_cast<std::size_t>(p)], 1) << "call " << call << ", part " << p;
  }
}

// Past the parts that the helpers can be handed at once, the caller runs the rest itself.
TEST_F(parallelTest, PartsBeyondTheHelpersRunOnTheCaller) {
  parallel::setthreads(4);
  for (const int parts : {600, 3, 600}) {
    std::vector<std::atomic<int>> ran(static_cast<std::size_t>(parts));
    parallel::run(parts, [&](int part) { ++ran[static_cast<std::size_t>(part)]; });
    for (int p = 0; p < parts; ++p)
      ASSERT_EQ(ran[static_cast<std::size_t>(p)], 1) << parts << " parts, part " << p;
  }
}

// A part that splits its own work again, as a stage inside a parallel stage would.
TEST_F(parallelTest, APartMayCallRunItself) {
  parallel::setthreads(3);
  std::vector<std::atomic<int>> ran(9);
  parallel::run(3, [&](int outer) {
    parallel::run(3, [&](int inner) { ++ran[static_cast<std::size_t>(outer * 3 + inner)]; });
  });
  for (std::size_t i = 0; i < ran.size(); ++i)
    EXPECT_EQ(ran[i], 1) << i;
}

// Callers on three threads at once, as the sorting and the writing run side by side: two get a
// crew each and the third threads of its own, and no call sees another's parts.
TEST_F(parallelTest, CallersOnSeveralThreadsEachGetTheirOwnParts) {
  parallel::setthreads(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&, c] {
      for (int call = 0; call < 300; ++call) {
        const int parts = 2 + (call + c) % 4;
        std::vector<std::atomic<int>> ran(static_cast<std::size_t>(parts));
        parallel::run(parts, [&](int part) { ++ran[static_cast<std::size_t>(part)]; });
        for (int p = 0; p < parts; ++p)
          wrong += ran[static_cast<std::size_t>(p)] != 1;
      }
    });
  }
  for (std::thread& t : callers)
    t.join();
  EXPECT_EQ(wrong, 0);
}

#ifndef _WIN32
volatile sig_atomic_t caught = 0;
pthread_t caughtby;

// A signal that ends the run goes to the thread that made the helpers, which holds it back while
// it makes or renames the temporary output: a helper that took it would run the handler beside
// that work.
TEST_F(parallelTest, HelpersLeaveTheEndingSignalsToTheirMaker) {
  parallel::setthreads(4);
  parallel::run(4, [](int) {});  // the helpers are there, waiting
  struct sigaction act {
  }, old{};
  act.sa_handler = [](int) {
    caughtby = pthread_self();
    caught = 1;
  };
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &act, &old), 0);
  sigset_t hup, before;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, &before);
  caught = 0;
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(caught, 0) << "a helper took the signal";
  pthread_sigmask(SIG_SETMASK, &before, nullptr);  // delivered here, before this returns
  EXPECT_EQ(caught, 1);
  EXPECT_TRUE(pthread_equal(caughtby, pthread_self()));
  sigaction(SIGHUP, &old, nullptr);
}
#endif

TEST_F(parallelTest, TheCountComesFromTheEnvironmentUnlessSet) {
  parallel::setthreads(3);
  EXPECT_EQ(parallel::threads(), 3);
  parallel::setthreads(0);
  EXPECT_GE(parallel::threads(), 1);
}

}  // namespace
