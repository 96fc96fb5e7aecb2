#include "shell/http/stream_hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <vector>

namespace {

std::uint64_t startEpoch() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct Hub {
  std::atomic<std::size_t> limit{10'000};
  std::atomic<std::size_t> admitted{0};
  std::atomic<std::size_t (*)()> room{nullptr};
  std::atomic<std::uint64_t> sent{0};
  // The stream list, the sequence and the ending flag change together: a stream joining
  // sees every event numbered after its joinedAt, and none before.
  std::mutex mutex;
  std::vector<std::shared_ptr<StreamQueue>> streams;
  EventId latest{startEpoch(), 0};
  bool ending = false;
};

Hub& hub() {
  static Hub h;
  return h;
}

// Queues event on one stream; true when the stream must be woken for it.
bool enqueue(StreamQueue& queue, const std::shared_ptr<const std::string>& event) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (queue.overflowed || queue.ending) return false;
  if (queue.events.size() >= kStreamQueueEvents) {
    // What it holds would never reach it whole: dropped now rather than sent to a client
    // that must resync anyway. Woken however many wakes are on their way: the stream is
    // likely stuck in a write none of them ends, and the wake is what closes it.
    queue.events.clear();
    queue.overflowed = true;
    queue.woken = true;
    return true;
  }
  queue.events.push_back(event);
  if (queue.woken) return false;
  queue.woken = true;
  return true;
}

void markEnding(StreamQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.ending = true;
  queue.woken = true;
}

}  // namespace

TakenEvents takeEvents(StreamQueue& queue) {
  TakenEvents taken;
  std::lock_guard<std::mutex> lock(queue.mutex);
  for (const auto& event : queue.events) taken.bytes += *event;
  taken.count = queue.events.size();
  queue.events.clear();
  taken.overflowed = queue.overflowed;
  taken.ending = queue.ending;
  queue.woken = false;
  return taken;
}

void setStreamLimit(std::size_t limit) { hub().limit.store(limit, std::memory_order_relaxed); }

void setStreamRoom(std::size_t (*room)()) { hub().room.store(room, std::memory_order_relaxed); }

std::size_t streamRoom() {
  const auto room = hub().room.load(std::memory_order_relaxed);
  return room != nullptr ? room() : std::numeric_limits<std::size_t>::max();
}

bool admitStream(std::size_t room) {
  Hub& h = hub();
  const std::size_t limit = std::min(room, h.limit.load(std::memory_order_relaxed));
  std::size_t now = h.admitted.load(std::memory_order_relaxed);
  do {
    if (now >= limit) return false;
  } while (!h.admitted.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

StreamMembership::StreamMembership(std::function<void()> wake)
    : queue_(std::make_shared<StreamQueue>()) {
  queue_->wake = std::move(wake);
  Hub& h = hub();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.streams.push_back(queue_);
  joinedAt_ = h.latest;
  if (h.ending) markEnding(*queue_);
}

StreamMembership::~StreamMembership() {
  Hub& h = hub();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto it = std::find(h.streams.begin(), h.streams.end(), queue_);
    if (it != h.streams.end()) {
      *it = std::move(h.streams.back());
      h.streams.pop_back();
    }
  }
  h.admitted.fetch_sub(1, std::memory_order_relaxed);
}

EventId publishEvent(std::string_view name, std::string_view data) {
  Hub& h = hub();
  std::vector<std::shared_ptr<StreamQueue>> toWake;
  EventId id;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    ++h.latest.sequence;
    id = h.latest;
    const auto event = std::make_shared<const std::string>(eventText(name, eventIdText(id), data));
    for (const auto& stream : h.streams) {
      if (enqueue(*stream, event)) toWake.push_back(stream);
    }
  }
  for (const auto& stream : toWake) stream->wake();
  return id;
}

EventId latestEventId() {
  Hub& h = hub();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.latest;
}

void endStreams() {
  Hub& h = hub();
  std::vector<std::shared_ptr<StreamQueue>> toWake;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.ending) return;
    h.ending = true;
    for (const auto& stream : h.streams) markEnding(*stream);
    toWake = h.streams;
  }
  for (const auto& stream : toWake) stream->wake();
}

std::size_t openStreams() { return hub().admitted.load(std::memory_order_relaxed); }

std::uint64_t streamEventsSent() { return hub().sent.load(std::memory_order_relaxed); }

void countStreamEventsSent(std::size_t events) {
  hub().sent.fetch_add(events, std::memory_order_relaxed);
}
