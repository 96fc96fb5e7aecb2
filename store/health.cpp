#include "store/health.h"

StoreCall<StoreStatus> checkDatabase(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // A file replaced by one without the table, or locked past the busy timeout, is not ready.
  StoreStatus pinged = co_await pingStore(limit);
  if (!pinged.ok()) co_return pinged;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (took > limit) {
    co_return StoreStatus::failed("database answered after " + std::to_string(took.count()) + " ms",
                                  StoreFailure::TimedOut);
  }
  co_return StoreStatus();
}
