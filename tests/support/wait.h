// Waiting for something a peer does, bounded in time.
#pragma once

#include <chrono>
#include <thread>

namespace tp::test {

// Calls pred until it returns true or timeout passes; true when it did.
// Polls every `every`; pred is called at least once.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tp::test
