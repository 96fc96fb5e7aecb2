// The process's open event streams and what is published to them: every stream has a bounded
// queue of unsent events, filled by publishers on any thread and emptied by the stream's own
// loop, which the hub wakes through the callback the stream gave it. Publishing takes a lock
// per queue for a moment and never waits for a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/http/event_stream.h"

// A stream may fall this many events behind (a few minutes of a busy refresh loop, some
// hundred kilobytes); one more and it is closed, its client left to reconnect and resync.
inline constexpr std::size_t kStreamQueueEvents = 1024;

// One stream's side of the hub. Publishers append under the lock; the stream takes all.
struct StreamQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<const std::string>> events;
  bool overflowed = false;  // fell behind past kStreamQueueEvents: the stream is to close
  bool ending = false;      // the service stops: the stream says its last retry and closes
  bool woken = false;       // a wake is on its way and the stream has not taken since
  // Called with no lock held, on the publisher's thread; must not block (it posts).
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

// A stream's place in the hub, from joining (with a place admitStream took) to its end.
class StreamMembership {
 public:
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
  EventId joinedAt_;
};

// Numbers the event and queues it for every stream open now: `event: <name>`, its id, and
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
