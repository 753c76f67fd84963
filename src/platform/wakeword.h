// Sleeping on a 32-bit word until another thread changes it. On Windows it is the system's own
// WaitOnAddress: std::atomic's wait there, as MinGW's C++ library has it, goes through a pool
// of mutexes and condition variables, and a wake was lost now and then: under wine about one
// run in fourteen of 10^5 rows of 16 cells hung with every thread asleep. Elsewhere it is
// std::atomic's own wait, which on Linux is a futex.
#pragma once

#include <atomic>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

namespace wakeword {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the system waits on the word itself");

// Sleeps while `word` holds `old`, or returns at once when it does not; may also return for
// no reason, so the caller loads the word again and decides.
inline void wait(std::atomic<std::uint32_t>& word, std::uint32_t old) {
#ifdef _WIN32
  WaitOnAddress(reinterpret_cast<volatile void*>(&word), &old, sizeof old, INFINITE);
#else
  word.wait(old, std::memory_order_acquire);
#endif
}

// Wakes every thread, or one thread, asleep in wait() on `word`. Call after changing it.
inline void wakeall(std::atomic<std::uint32_t>& word) {
#ifdef _WIN32
  WakeByAddressAll(reinterpret_cast<void*>(&word));
#else
  word.notify_all();
#endif
}

inline void wakeone(std::atomic<std::uint32_t>& word) {
#ifdef _WIN32
  WakeByAddressSingle(reinterpret_cast<void*>(&word));
#else
  word.notify_one();
#endif
}

}  // namespace wakeword
