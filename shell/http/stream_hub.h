// The process's open event streams and what is published to them. Published events go into
// one bounded log the streams read from, each at its own place in it; a publisher wakes not
// the streams but each serving thread that has any (one hand-off per thread however many
// streams it holds, none while one is on its way, and none sooner than its spacing after the
// last), and that thread wakes those of its streams that have something to take.
// Publishing takes one lock for a moment and never waits for a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/http/event_stream.h"

// A stream may fall this many events behind (a few minutes of a busy refresh loop, some
// hundred kilobytes); one more and it is closed, its client left to reconnect and resync.
inline constexpr std::size_t kStreamQueueEvents = 1024;

// The serving thread a stream runs on: key names it (its event loop), post runs a function
// there once delay has passed (at once for zero); it must not block, and is called on any
// thread.
struct StreamLoop {
  const void* key = nullptr;
  std::function<void(std::chrono::milliseconds delay, std::function<void()>)> post;
};

// How far apart a serving thread's wakes of its streams are at the least: perStream for each
// stream it holds, most at the most. An event after a quiet spell goes out at once; those
// that follow it sooner wait for the spacing's end and go together, in one write per stream.
// Each wake costs a write per stream (about 10 µs each on loopback, the receiving side's work
// included), which under a refresh storm would cost more than the refreshes: spaced so, a
// thread spends a twentieth of its time on the writes at most whatever it holds (until the
// cap: 1,250 streams), and a thread with a few streams wakes them almost at once.
struct StreamWalkSpacing {
  std::chrono::microseconds perStream{200};
  std::chrono::milliseconds most{250};
};
void setStreamWalkSpacing(StreamWalkSpacing spacing);

// One stream's place in the log, written by the stream as it takes.
struct StreamQueue {
  std::atomic<std::uint64_t> taken{0};  // the sequence of the last event taken
  std::atomic<bool> woken{false};       // a wake is on its way and the stream has not taken since
  // Woken for having fallen past kStreamQueueEvents (once is enough): the stream is to close.
  std::atomic<bool> behindWoken{false};
  // Called on the stream's own loop with no hub lock held; must not block.
  std::function<void()> wake;
};

// What a stream takes from its queue at once.
struct TakenEvents {
  std::string bytes;  // the events' lines, in order
  std::size_t count = 0;
  bool overflowed = false;
  bool ending = false;
};
TakenEvents takeEvents(StreamQueue& queue);
// Events published and not yet taken (past kStreamQueueEvents: the stream is to close).
[[nodiscard]] std::uint64_t untakenEvents(const StreamQueue& queue);

// STREAM_LIMIT: the streams a process keeps open at once (10,000 unless set).
void setStreamLimit(std::size_t limit);
// What else bounds them, asked at each admission (the process's descriptors, which may
// change under it: shell/server/descriptor_reserve.h); none until set.
void setStreamRoom(std::size_t (*room)());
[[nodiscard]] std::size_t streamRoom();
// Takes a place for one more stream; false when the limit, or room (what the process's
// descriptors allow now), is reached. A place taken is given to a StreamMembership, which
// keeps it until it ends.
[[nodiscard]] bool admitStream(std::size_t room);

struct StreamLoopMembers;

// A stream's place in the hub, from joining (with a place admitStream took) to its end.
class StreamMembership {
 public:
  // wake is called on loop's thread when there is something to take.
  StreamMembership(StreamLoop loop, std::function<void()> wake);
  // With no loop of its own: woken on the publisher's thread.
  explicit StreamMembership(std::function<void()> wake);
  ~StreamMembership();
  StreamMembership(const StreamMembership&) = delete;
  StreamMembership& operator=(const StreamMembership&) = delete;

  StreamQueue& queue() { return *queue_; }
  // The last event published before this stream joined: what it has seen once it has
  // caught up to its joining.
  const EventId& joinedAt() const { return joinedAt_; }

 private:
  std::shared_ptr<StreamQueue> queue_;
  std::shared_ptr<StreamLoopMembers> loop_;
  EventId joinedAt_;
};

// Numbers the event and makes it the next for every stream open now: `event: <name>`, its id, and
// data. Returns the id given.
EventId publishEvent(std::string_view name, std::string_view data);
// The last id published (sequence 0 before the first), in this process's epoch.
EventId latestEventId();

// From the stop on: every stream is told to end, and those that join later end at once.
void endStreams();

// For the metrics: streams open now, and events written to their clients in all.
[[nodiscard]] std::size_t openStreams();
[[nodiscard]] std::uint64_t streamEventsSent();
void countStreamEventsSent(std::size_t events);
