// The standard library's stop tokens as this build compiles them. The Windows program stops
// every worker thread through them, and its toolchain's default semaphores could miss a wake-up
// for good: stopping a thread then hung (the Windows build now uses POSIX semaphores).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "testsupport/within.h"

namespace borvanek::base {
namespace {

using namespace std::chrono_literals;

// The stopping thread runs the waiter's stop callback while the waiter, woken by it, already
// removes that callback and waits for it to finish: the hand-over that used to be lost. Without
// the fix this hung within the first two hundred rounds under Wine.
TEST(StopToken, StoppingAThreadThatWaitsOnItsTokenAlwaysEnds) {
  testsupport::Within(120s, [] {
    for (int round = 0; round < 1000; ++round) {
      std::jthread waiter([](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
      });
      if (round % 2) std::this_thread::yield();
    }  // request_stop and join
    return 0;
  });
}

}  // namespace
}  // namespace borvanek::base
