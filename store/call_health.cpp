#include "store/call_health.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

// One bucket per second, reused round the ring; a bucket whose second has passed is started
// over by the first call that lands in it. A count may land in a bucket just being started
// over, which only blurs the figure by a call.
constexpr int kBuckets = 8;
struct alignas(64) Bucket {
  std::atomic<long> second{-1};
  std::atomic<long> calls{0};
  std::atomic<long> failed{0};
};
std::array<Bucket, kBuckets> gBuckets;

std::mutex gFailureMutex;
std::string gLastFailure;

long nowSecond() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

}  // namespace

void noteStoreCall(bool failed, const std::string& failure) {
  const long second = nowSecond();
  Bucket& b = gBuckets[static_cast<std::size_t>(second % kBuckets)];
  long seen = b.second.load(std::memory_order_relaxed);
  if (seen != second && b.second.compare_exchange_strong(seen, second, std::memory_order_relaxed)) {
    b.calls.store(0, std::memory_order_relaxed);
    b.failed.store(0, std::memory_order_relaxed);
  }
  b.calls.fetch_add(1, std::memory_order_relaxed);
  if (!failed) return;
  b.failed.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(gFailureMutex);
  gLastFailure = failure;
}

StoreCallHealth recentStoreCalls(std::chrono::seconds window) {
  const long now = nowSecond();
  const long seconds = std::min<long>(static_cast<long>(window.count()), kBuckets - 1);
  StoreCallHealth health;
  for (const Bucket& b : gBuckets) {
    const long second = b.second.load(std::memory_order_relaxed);
    if (second < 0 || now - second >= seconds) continue;
    health.calls += b.calls.load(std::memory_order_relaxed);
    health.failed += b.failed.load(std::memory_order_relaxed);
  }
  if (health.failed > 0) {
    const std::lock_guard lock(gFailureMutex);
    health.lastFailure = gLastFailure;
  }
  return health;
}
