// seededRand, randFloat64 and the coin.
#include "simulator/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tests/simulator/scripted_sources.h"

namespace {

// A draw is divided by 2^63, so 2^62 gives 0.5. Doubles just below 2^63 lie 1024 apart: 2^63 - 512
// is halfway and rounds up to 1, which must be drawn again, while 2^63 - 513 rounds down to 1 -
// 2^-53 and is kept.
TEST(RandFloat64, DrawsAgainOnlyWhenADrawRoundsUpToOne) {
  constexpr std::uint64_t kMax = (1ull << 63) - 1;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> draws;
    double min, max;
    double expected;
    std::size_t drawsTaken;
  } cases[] = {
      {"zero", {0}, 0, 1, 0.0, 1},
      {"half", {1ull << 62}, 0, 1, 0.5, 1},
      {"largest draw rounds to 1", {kMax, 1ull << 62}, 0, 1, 0.5, 2},
      {"halfway to 2^63 rounds to even, up", {kMax - 511, 0}, 0, 1, 0.0, 2},
      {"just below halfway rounds down", {kMax - 512}, 0, 1, 1.0 - 1.0 / (1 << 23) / (1 << 30), 1},
      {"twice in a row", {kMax, kMax, 1ull << 61}, 0, 1, 0.25, 3},
      {"scaled", {1ull << 61}, 10, 20, 12.5, 1},
      {"scaled negative", {1ull << 62}, -5, 5, 0.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDraws draws(c.draws);
    const double v = randFloat64(c.min, c.max);
    EXPECT_EQ(v, c.expected);
    EXPECT_LT(v, c.max);
    EXPECT_EQ(ScriptedDraws::log().size(), c.drawsTaken);
  }
}

TEST(SeededRand, YieldsAllSixtyThreeBitsAndNoMore) {
  seedGenerators();
  std::uint64_t orAll = 0;
  int upperHalf = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const std::uint64_t n = seededRand();
    ASSERT_LT(n, 1ull << 63);
    orAll |= n;
    if (n >= 1ull << 62) ++upperHalf;
  }
  // Each of the 63 bits must have been set in at least one draw; the check in the loop rules out
  // the 64th.
  EXPECT_EQ(orAll, (1ull << 63) - 1);
  // Allows 1000 either side of 10000, about 14 standard deviations, so a fair generator
  // practically never fails.
  EXPECT_NEAR(upperHalf, kDraws / 2, kDraws / 20);
}

TEST(SeededRand, EverySeedingGivesAnotherSequence) {
  std::set<std::vector<std::uint64_t>> sequences;
  for (int i = 0; i < 5; ++i) {
    seedGenerators();
    sequences.insert({seededRand(), seededRand(), seededRand()});
    // The seed is the clock's nanoseconds: another seed needs the clock to have moved on.
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  EXPECT_EQ(sequences.size(), 5u);
}

TEST(TossCoin, IsFairFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kTosses = 20000;
  // Each thread counts in its own slot, and the slots are read only after the joins, so the
  // tallies need no lock.
  std::vector<int> ones(kThreads, 0), others(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTosses; ++i) {
        const int c = tossCoin();
        // A 0 is not counted; others collects results that are neither 0 nor 1.
        if (c == 1) ++ones[t];
        else if (c != 0) ++others[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(others[t], 0);
    EXPECT_NEAR(ones[t], kTosses / 2, kTosses / 20);
  }
}

}  // namespace
