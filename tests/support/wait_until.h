// Waiting for an event a test can only look at from outside (a log line, a metric, a count of
// answers), up to a deadline, in place of a fixed sleep that hopes the event came in time.
//
//   ASSERT_TRUE(waitUntil([&] { return svc.log().find("收到 SIGTERM") != std::string::npos; }, 5s));
#pragma once

#include <chrono>
#include <thread>

// True as soon as ready() is, looked at every `poll`; false when it still isn't once timeout
// has passed (it is looked at once more then, so a slow look at the deadline still counts).
template <class Ready>
bool waitUntil(Ready&& ready, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(poll);
  }
  return true;
}
