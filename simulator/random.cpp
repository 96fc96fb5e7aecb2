#include "simulator/random.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace {

std::mutex gRandMutex;
std::mt19937_64 gRand;  // guarded by gRandMutex

std::atomic<std::uint64_t (*)()> gRandSource{nullptr};
std::atomic<int (*)()> gCoinSource{nullptr};

}  // namespace

void seedGenerators() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard<std::mutex> lock(gRandMutex);
  gRand.seed(static_cast<std::uint64_t>(ns));
}

std::uint64_t seededRand() {
  if (auto next = gRandSource.load(std::memory_order_acquire)) return next();
  std::lock_guard<std::mutex> lock(gRandMutex);
  return gRand() >> 1;
}

double randFloat64(double min, double max) {
  constexpr double kTwo63 = 9223372036854775808.0;
  double u;
  // The largest draws round to exactly 2^63 as doubles; drawing again keeps u below 1.
  do {
    u = static_cast<double>(seededRand()) / kTwo63;
  } while (u == 1.0);
  return u * (max - min) + min;
}

int tossCoin() {
  if (auto toss = gCoinSource.load(std::memory_order_acquire)) return toss();
  // One generator per thread: simultaneous tosses share no state, so need no lock.
  thread_local std::mt19937 coin(std::random_device{}());
  return static_cast<int>(coin() & 1u);
}

void setRandSource(std::uint64_t (*next)()) { gRandSource.store(next, std::memory_order_release); }

void setCoinSource(int (*toss)()) { gCoinSource.store(toss, std::memory_order_release); }
