#include "shell/http/stream_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kAnyRoom = 1'000'000;

// The hub is the process's: each test joins its own streams and leaves them before it ends.
struct Joined {
  std::atomic<int> wakes{0};
  std::optional<StreamMembership> member;
  Joined() {
    EXPECT_TRUE(admitStream(kAnyRoom));
    member.emplace([this] { wakes.fetch_add(1); });
  }
};

TEST(StreamHub, EveryStreamGetsEachEventOnceWokenOnceUntilItTakes) {
  Joined a;
  Joined b;
  const EventId first = publishEvent("stock", "{\"n\":1}");
  const EventId second = publishEvent("stock", "{\"n\":2}");
  EXPECT_EQ(second.epoch, first.epoch);
  EXPECT_EQ(second.sequence, first.sequence + 1);
  EXPECT_EQ(a.member->joinedAt().sequence, first.sequence - 1);
  // Two events, one wake: the stream takes everything queued when it runs.
  EXPECT_EQ(a.wakes.load(), 1);
  const TakenEvents taken = takeEvents(a.member->queue());
  EXPECT_EQ(taken.count, 2u);
  EXPECT_EQ(taken.bytes, eventText("stock", eventIdText(first), "{\"n\":1}") +
                             eventText("stock", eventIdText(second), "{\"n\":2}"));
  EXPECT_FALSE(taken.overflowed);
  publishEvent("stock", "{}");
  EXPECT_EQ(a.wakes.load(), 2);
  EXPECT_EQ(b.wakes.load(), 1);
  EXPECT_EQ(takeEvents(b.member->queue()).count, 3u);
}

// Serving threads as the hub sees them: what is posted to each waits until the test runs it.
struct FakeLoop {
  std::vector<std::function<void()>> posted;
  std::vector<std::chrono::milliseconds> delays;
  StreamLoop loop() {
    return {this, [this](std::chrono::milliseconds delay, std::function<void()> walk) {
              delays.push_back(delay);
              posted.push_back(std::move(walk));
            }};
  }
  void run() {
    auto now = std::move(posted);
    posted.clear();
    for (auto& walk : now) walk();
  }
};

struct LoopStream {
  int wakes = 0;
  std::optional<StreamMembership> member;
  explicit LoopStream(FakeLoop& loop) {
    EXPECT_TRUE(admitStream(kAnyRoom));
    member.emplace(loop.loop(), [this] { ++wakes; });
  }
};

// However many streams a thread holds, a burst of events costs the publisher one hand-off to
// it, and that thread's walk wakes each of its streams once, each then taking the whole burst.
// The first walk after a quiet spell goes at once, the next its spacing after it: one the
// streams it holds make, at most the most.
TEST(StreamHub, APublisherHandsEachServingThreadOneWalkThatWakesAllItsStreams) {
  constexpr int kPerLoop = 300;
  // Far longer than the test: a walk's spacing can't be over by the next event.
  setStreamWalkSpacing({.perStream = std::chrono::seconds(1), .most = std::chrono::minutes(1)});
  std::vector<FakeLoop> loops(3);
  std::vector<std::unique_ptr<LoopStream>> streams;
  for (auto& loop : loops) {
    for (int i = 0; i < kPerLoop; ++i) streams.push_back(std::make_unique<LoopStream>(loop));
  }
  for (int i = 0; i < 5; ++i) publishEvent("stock", "{}");
  for (auto& loop : loops) {
    EXPECT_EQ(loop.posted.size(), 1u);
    EXPECT_EQ(loop.delays.at(0).count(), 0);
    for (const auto& s : streams) EXPECT_EQ(s->wakes, 0);  // nothing woken off its thread
  }
  for (auto& loop : loops) loop.run();
  for (const auto& s : streams) {
    EXPECT_EQ(s->wakes, 1);
    EXPECT_EQ(takeEvents(s->member->queue()).count, 5u);
  }
  // A walk begun, the next event hands over again; a thread whose streams all left gets none.
  for (int i = kPerLoop; i < 2 * kPerLoop; ++i) streams[static_cast<std::size_t>(i)].reset();
  publishEvent("stock", "{}");
  EXPECT_EQ(loops[0].posted.size(), 1u);
  EXPECT_TRUE(loops[1].posted.empty());
  EXPECT_EQ(loops[2].posted.size(), 1u);
  EXPECT_GT(loops[0].delays.back(), std::chrono::seconds(59));  // 300 streams' 300 s, capped
  for (auto& loop : loops) loop.run();
  for (const auto& s : streams) {
    if (!s) continue;
    EXPECT_EQ(s->wakes, 2);
    EXPECT_EQ(takeEvents(s->member->queue()).count, 1u);
  }
  // Below the cap, the spacing grows with the thread's streams: 300 of them at 1 ms each.
  setStreamWalkSpacing({.perStream = std::chrono::milliseconds(1), .most = std::chrono::minutes(1)});
  loops[0].run();
  publishEvent("stock", "{}");
  ASSERT_EQ(loops[0].delays.size(), 3u);
  EXPECT_GT(loops[0].delays.back(), std::chrono::milliseconds(250));
  EXPECT_LE(loops[0].delays.back(), std::chrono::milliseconds(300));
  for (auto& loop : loops) loop.run();
  setStreamWalkSpacing({});
}

TEST(StreamHub, AStreamJoiningLaterSeesOnlyWhatFollowsItsJoining) {
  publishEvent("stock", "{\"before\":1}");
  Joined late;
  EXPECT_EQ(late.member->joinedAt().sequence, latestEventId().sequence);
  EXPECT_EQ(takeEvents(late.member->queue()).count, 0u);
  publishEvent("stock", "{\"after\":1}");
  EXPECT_EQ(takeEvents(late.member->queue()).bytes.find("before"), std::string::npos);
}

TEST(StreamHub, AStreamThatFallsBehindPastItsBoundIsToCloseAndHoldsNothing) {
  Joined slow;
  Joined keeping;
  for (std::size_t i = 0; i < kStreamQueueEvents; ++i) {
    publishEvent("stock", "{}");
    if (i % 100 == 0) (void)takeEvents(keeping.member->queue());
  }
  EXPECT_FALSE(takeEvents(keeping.member->queue()).overflowed);
  // Exactly at the bound it still holds every event; one more is one too many.
  EXPECT_EQ(untakenEvents(slow.member->queue()), kStreamQueueEvents);
  // Its one wake so far has not been taken (the stream is stuck in a write): the overflow
  // wakes it again, as that wake is what closes it.
  EXPECT_EQ(slow.wakes.load(), 1);
  publishEvent("stock", "{}");
  EXPECT_EQ(slow.wakes.load(), 2);
  const TakenEvents taken = takeEvents(slow.member->queue());
  EXPECT_TRUE(taken.overflowed);
  EXPECT_EQ(taken.count, 0u);
  EXPECT_FALSE(takeEvents(keeping.member->queue()).overflowed);
}

TEST(StreamHub, TheLimitCountsAdmittedStreamsUntilTheyLeave) {
  const std::size_t before = openStreams();
  setStreamLimit(before + 2);
  {
    Joined one;
    Joined two;
    EXPECT_EQ(openStreams(), before + 2);
    EXPECT_FALSE(admitStream(kAnyRoom));
  }
  EXPECT_EQ(openStreams(), before);
  // The room the descriptors leave bounds it too, below the limit.
  EXPECT_FALSE(admitStream(before));
  EXPECT_TRUE(admitStream(before + 1));
  { StreamMembership adopts([] {}); }  // gives the place back
  EXPECT_EQ(openStreams(), before);
  setStreamLimit(10'000);
}

TEST(StreamHub, PublishersOnManyThreadsNumberEveryEventOnceAndInOrderPerStream) {
  Joined reader;
  const std::uint64_t start = latestEventId().sequence;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([] {
      for (int i = 0; i < kEach; ++i) publishEvent("stock", "{}");
    });
  }
  std::string all;
  std::size_t count = 0;
  while (count < static_cast<std::size_t>(kThreads * kEach)) {
    TakenEvents taken = takeEvents(reader.member->queue());
    ASSERT_FALSE(taken.overflowed);
    count += taken.count;
    all += taken.bytes;
  }
  for (auto& p : publishers) p.join();
  // The ids follow one another as the stream received them.
  std::uint64_t expected = start + 1;
  for (std::size_t at = all.find("id: "); at != std::string::npos;
       at = all.find("id: ", at + 1)) {
    const auto end = all.find('\n', at);
    const auto id = parseEventId(std::string_view(all).substr(at + 4, end - at - 4));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->sequence, expected++);
  }
  EXPECT_EQ(expected, start + 1 + kThreads * kEach);
}

// Last in the binary's order: the hub stays ending for the rest of the process.
TEST(StreamHub, EndingReachesTheOpenStreamsAndThoseThatJoinAfter) {
  Joined open;
  endStreams();
  EXPECT_EQ(open.wakes.load(), 1);
  EXPECT_TRUE(takeEvents(open.member->queue()).ending);
  Joined after;
  EXPECT_TRUE(takeEvents(after.member->queue()).ending);
  publishEvent("stock", "{}");
  EXPECT_EQ(takeEvents(open.member->queue()).count, 0u);
}

}  // namespace
