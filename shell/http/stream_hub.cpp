#include "shell/http/stream_hub.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

// The streams of one serving thread. Only that thread joins and leaves them and walks them,
// so the lock is all but never contended; the hub's lock is not held while they are walked.
struct StreamLoopMembers {
  std::function<void(std::chrono::milliseconds, std::function<void()>)> post;
  std::mutex mutex;
  std::vector<std::shared_ptr<StreamQueue>> streams;
  std::atomic<std::size_t> count{0};  // streams.size(), for publishers to read without the lock
  // A walk is on its way to the thread: publishers add none until it has begun.
  std::atomic<bool> posted{false};
  // When the last walk began (steady clock, its epoch's nanoseconds): the next waits for the
  // spacing to pass since.
  std::atomic<std::int64_t> lastWalk{std::numeric_limits<std::int64_t>::min() / 2};
};

namespace {

std::uint64_t startEpoch() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Hub {
  std::atomic<std::size_t> limit{10'000};
  // StreamWalkSpacing's, in nanoseconds.
  std::atomic<std::int64_t> spacingPerStream{200'000};
  std::atomic<std::int64_t> spacingMost{250'000'000};
  std::atomic<std::size_t> admitted{0};
  std::atomic<std::size_t (*)()> room{nullptr};
  std::atomic<std::uint64_t> sent{0};
  // The log, the sequence, the loops and the ending change together: a stream joining sees
  // every event numbered after its joinedAt, and none before; its loop is woken for each.
  std::mutex mutex;
  EventId latest{startEpoch(), 0};
  // latest.sequence, and whether ending, for a stream to see it has nothing to take without
  // the lock (every wake ends in one such look before the stream waits again).
  std::atomic<std::uint64_t> published{0};
  std::atomic<bool> endingSeen{false};
  // The last kStreamQueueEvents events, the newest at the back numbered latest.sequence.
  std::deque<std::shared_ptr<const std::string>> log;
  std::unordered_map<const void*, std::shared_ptr<StreamLoopMembers>> loops;
  bool ending = false;
  std::uint64_t endedAt = 0;  // the last event streams get once ending
};

Hub& hub() {
  static Hub h;
  return h;
}

// The streams that join with no loop of their own are woken where the event is published.
const StreamLoop& inlineLoop() {
  static const char key = 0;
  static const StreamLoop loop{&key,
                               [](std::chrono::milliseconds, std::function<void()> walk) { walk(); }};
  return loop;
}

// On the loop's thread: each of its streams with something new is woken once until it takes,
// and one that fell past its bound once more (it is likely stuck in a write no wake ends,
// and the wake is what closes it).
void wakeLoop(StreamLoopMembers& loop) {
  loop.lastWalk.store(steadyNanos());
  // Cleared first: an event published from here on posts another walk.
  loop.posted.store(false);
  std::uint64_t latest = 0;
  bool ending = false;
  {
    Hub& h = hub();
    std::lock_guard<std::mutex> lock(h.mutex);
    latest = h.ending ? h.endedAt : h.latest.sequence;
    ending = h.ending;
  }
  std::lock_guard<std::mutex> lock(loop.mutex);
  for (const auto& stream : loop.streams) {
    const std::uint64_t taken = stream->taken.load();
    if (latest > taken + kStreamQueueEvents) {
      if (!stream->behindWoken.exchange(true)) {
        stream->woken.store(true);
        stream->wake();
      }
    } else if ((latest > taken || ending) && !stream->woken.exchange(true)) {
      stream->wake();
    }
  }
}

// soon: each loop's spacing after its last walk; else at once.
void postWalks(const std::vector<std::shared_ptr<StreamLoopMembers>>& loops, bool soon) {
  const std::int64_t now = steadyNanos();
  const std::int64_t perStream = hub().spacingPerStream.load(std::memory_order_relaxed);
  const std::int64_t most = hub().spacingMost.load(std::memory_order_relaxed);
  for (const auto& loop : loops) {
    std::chrono::milliseconds delay{0};
    if (soon) {
      const auto streams = static_cast<std::int64_t>(loop->count.load());
      const std::int64_t spacing = streams >= most / std::max<std::int64_t>(perStream, 1)
                                       ? most
                                       : perStream * streams;
      const std::int64_t left = loop->lastWalk.load() + spacing - now;
      // Rounded up: the spacing is the least there is between two walks.
      if (left > 0) delay = std::chrono::milliseconds((left + 999'999) / 1'000'000);
    }
    loop->post(delay, [loop] { wakeLoop(*loop); });
  }
}

}  // namespace

TakenEvents takeEvents(StreamQueue& queue) {
  TakenEvents taken;
  std::vector<std::shared_ptr<const std::string>> events;
  Hub& h = hub();
  // Before looking: whatever is published after this wakes the stream again.
  queue.woken.store(false);
  if (!h.endingSeen.load() && h.published.load() == queue.taken.load()) return taken;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    taken.ending = h.ending;
    const std::uint64_t last = h.ending ? h.endedAt : h.latest.sequence;
    const std::uint64_t from = queue.taken.load();
    // The log runs back to h.latest - its size; once ending, more may have been published
    // after endedAt than it keeps.
    if (last > from + kStreamQueueEvents || from + h.log.size() < h.latest.sequence) {
      // What it missed would never reach it whole: the stream is to close and resync.
      taken.overflowed = true;
      return taken;
    }
    if (last > from) {
      const std::size_t count = last - from;
      // The log's back is h.latest; once ending, endedAt may be older.
      const std::size_t skip = h.latest.sequence - last;
      const auto end = h.log.end() - static_cast<std::ptrdiff_t>(skip);
      events.assign(end - static_cast<std::ptrdiff_t>(count), end);
      queue.taken.store(last);
    }
  }
  // The bytes are put together outside the lock: publishers never wait on the copy.
  std::size_t size = 0;
  for (const auto& event : events) size += event->size();
  taken.bytes.reserve(size);
  for (const auto& event : events) taken.bytes += *event;
  taken.count = events.size();
  return taken;
}

std::uint64_t untakenEvents(const StreamQueue& queue) {
  Hub& h = hub();
  std::lock_guard<std::mutex> lock(h.mutex);
  const std::uint64_t last = h.ending ? h.endedAt : h.latest.sequence;
  return last - std::min(last, queue.taken.load());
}

void setStreamWalkSpacing(StreamWalkSpacing spacing) {
  using std::chrono::nanoseconds;
  hub().spacingPerStream.store(std::chrono::duration_cast<nanoseconds>(spacing.perStream).count(),
                               std::memory_order_relaxed);
  hub().spacingMost.store(std::chrono::duration_cast<nanoseconds>(spacing.most).count(),
                          std::memory_order_relaxed);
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
    : StreamMembership(inlineLoop(), std::move(wake)) {}

StreamMembership::StreamMembership(StreamLoop loop, std::function<void()> wake)
    : queue_(std::make_shared<StreamQueue>()) {
  queue_->wake = std::move(wake);
  Hub& h = hub();
  bool wakeNow = false;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    auto& members = h.loops[loop.key];
    // A loop's entry goes with its last stream, so a key reused by a later event loop (a
    // test's second server) never reaches the first one's post.
    if (!members) {
      members = std::make_shared<StreamLoopMembers>();
      members->post = std::move(loop.post);
    }
    loop_ = members;
    joinedAt_ = h.latest;
    queue_->taken.store(h.ending ? h.endedAt : h.latest.sequence);
    std::lock_guard<std::mutex> streams(loop_->mutex);
    loop_->streams.push_back(queue_);
    loop_->count.store(loop_->streams.size());
    wakeNow = h.ending;
  }
  if (wakeNow) queue_->woken.store(true);
}

StreamMembership::~StreamMembership() {
  Hub& h = hub();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    std::lock_guard<std::mutex> streams(loop_->mutex);
    auto& list = loop_->streams;
    const auto it = std::find(list.begin(), list.end(), queue_);
    if (it != list.end()) {
      *it = std::move(list.back());
      list.pop_back();
    }
    loop_->count.store(list.size());
    if (list.empty()) {
      const auto entry = std::find_if(h.loops.begin(), h.loops.end(),
                                      [&](const auto& kv) { return kv.second == loop_; });
      if (entry != h.loops.end()) h.loops.erase(entry);
    }
  }
  h.admitted.fetch_sub(1, std::memory_order_relaxed);
}

EventId publishEvent(std::string_view name, std::string_view data) {
  Hub& h = hub();
  std::vector<std::shared_ptr<StreamLoopMembers>> toWalk;
  EventId id;
  // Built before the lock: publishers on other threads wait only for the log's push.
  const auto numbered = [&](const EventId& at) {
    return std::make_shared<const std::string>(eventText(name, eventIdText(at), data));
  };
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    ++h.latest.sequence;
    h.published.store(h.latest.sequence);
    id = h.latest;
    h.log.push_back(numbered(id));
    if (h.log.size() > kStreamQueueEvents) h.log.pop_front();
    if (!h.ending) {
      for (const auto& [key, loop] : h.loops) {
        if (!loop->posted.exchange(true)) toWalk.push_back(loop);
      }
    }
  }
  postWalks(toWalk, true);
  return id;
}

EventId latestEventId() {
  Hub& h = hub();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.latest;
}

void endStreams() {
  Hub& h = hub();
  std::vector<std::shared_ptr<StreamLoopMembers>> toWalk;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.ending) return;
    h.ending = true;
    h.endingSeen.store(true);
    h.endedAt = h.latest.sequence;
    // Every loop, whether or not a walk is on its way: this one must see the ending.
    for (const auto& [key, loop] : h.loops) {
      loop->posted.store(true);
      toWalk.push_back(loop);
    }
  }
  // At once: a stop's streams have their last retry to write before the drain ends.
  postWalks(toWalk, false);
}

std::size_t openStreams() { return hub().admitted.load(std::memory_order_relaxed); }

std::uint64_t streamEventsSent() { return hub().sent.load(std::memory_order_relaxed); }

void countStreamEventsSent(std::size_t events) {
  hub().sent.fetch_add(events, std::memory_order_relaxed);
}
