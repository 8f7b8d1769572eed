// A guard against hangs for tests: a call that should end on its own limits runs on a thread of
// its own, and the test executable stops with a failure when it has not returned in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace borvanek::testsupport {

// Runs fn and fails the test when it has not returned within `limit` (a hang, not a timing
// check: the limits under test are far shorter). A call that hangs cannot be taken back, so the
// executable ends there rather than run on beside it.
template <class Fn>
auto Within(std::chrono::seconds limit, Fn fn) -> decltype(fn()) {
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end within " << limit.count() << " s";
    std::abort();
  }
  return result.get();
}

}  // namespace borvanek::testsupport
