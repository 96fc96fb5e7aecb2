#include "shell/server/answer_memory.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Above this size an allocation is mapped on its own. Setting it also stops glibc from
// raising it after each large free, which left big answers in the heap, where the memory of
// a thousand slow clients stayed held long after they had gone.
constexpr int kMmapThreshold = 128 * 1024;
// Once the answers held have come down from above the first to below the second, the heap's
// free pages go back to the system: only answers too small for a mapping of their own stay
// in the heap. Rare by design (malloc_trim walks every arena), so it costs nothing while the
// service runs within its usual memory.
constexpr std::size_t kHighWater = kAnswersHeldLimit / 4;
constexpr std::size_t kLowWater = 8u * 1024 * 1024;

// A connection is closed for room only once its client has taken nothing for this long: a
// client that reads, however slowly, takes something every few milliseconds to a few hundred
// (its kernel's window opening), so only the ones that have stopped reading qualify.
constexpr auto kStalledLongEnough = 1s;
// Room is taken back a little beyond what is missing, so that a few waiting requests go on
// per round rather than one.
constexpr std::size_t kReclaimMargin = 16u * 1024 * 1024;
constexpr auto kReclaimEvery = 100ms;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One count per thread, each on a cache line of its own: every answer adds and takes away
// its size, and one shared counter bounced between the cores on every request. A session
// stays on its thread, so its answers come and go on one count. Threads past the slots share
// them, which only costs speed.
struct alignas(64) Slot {
  std::atomic<std::size_t> held{0};
};
constexpr unsigned kSlots = 128;
std::array<Slot, kSlots> gSlots;
std::atomic<unsigned> gSlotsUsed{0};
std::atomic<bool> gWasHigh{false};

Slot& threadSlot() {
  thread_local Slot& slot = gSlots[gSlotsUsed.fetch_add(1, std::memory_order_relaxed) % kSlots];
  return slot;
}

std::size_t heldInAll() {
  const unsigned used = std::min(gSlotsUsed.load(std::memory_order_relaxed), kSlots);
  std::size_t held = 0;
  for (unsigned i = 0; i < used; ++i) held += gSlots[i].held.load(std::memory_order_relaxed);
  return held;
}

struct KeyHash {
  std::size_t operator()(const ClientKey& key) const {
    std::size_t h = 14695981039346656037u;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211u;
    return h;
  }
};

struct Waiter {
  Waiter(const asio::any_io_executor& executor, std::size_t counted) : timer(executor), bytes(counted) {}
  asio::steady_timer timer;
  std::size_t bytes;   // what it will count once let in
  bool woken = false;  // under gMutex
};

// Room promised to waiters let in that have not counted their answers yet: without it, the
// many answers freed in a burst each let one more in before any had counted its own.
std::atomic<std::size_t> gPromised{0};
// A waiter's answer counts at least this much here, so a route that has answered nothing
// yet doesn't let every waiter in at once.
constexpr std::size_t kLeastPromise = 256 * 1024;

// Everything below is under gMutex; only the count of waiters is read without it, by every
// answer freed.
std::mutex gMutex;
std::list<std::shared_ptr<StalledAnswer::State>> gStalled;
std::unordered_map<ClientKey, std::size_t, KeyHash> gHeldBy;  // stalled bytes per client
std::unordered_map<ClientKey, std::deque<std::shared_ptr<Waiter>>, KeyHash> gWaiters;
std::size_t gClosing = 0;  // bytes of stalled answers closed and not yet gone
std::atomic<long> gWaiting{0};

std::size_t heldBy(const ClientKey& client) {
  const auto it = gHeldBy.find(client);
  return it == gHeldBy.end() ? 0 : it->second;
}

// Lets the first waiting request of the waiting client that holds least go on, if there is
// room. It passes the turn on once it has counted its own answer (waitForAnswerRoom).
void wakeNext() {
  if (gWaiting.load(std::memory_order_relaxed) == 0 || !answerMemoryLeft()) return;
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(gMutex);
    auto chosen = gWaiters.end();
    std::size_t least = 0;
    for (auto it = gWaiters.begin(); it != gWaiters.end(); ++it) {
      const std::size_t held = heldBy(it->first);
      if (chosen == gWaiters.end() || held < least) chosen = it, least = held;
    }
    if (chosen == gWaiters.end()) return;
    next = std::move(chosen->second.front());
    chosen->second.pop_front();
    if (chosen->second.empty()) gWaiters.erase(chosen);
    next->woken = true;
    gWaiting.fetch_sub(1, std::memory_order_relaxed);
    gPromised.fetch_add(next->bytes, std::memory_order_relaxed);
  }
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

}  // namespace

struct StalledAnswer::State {
  ClientKey client;
  std::size_t bytes = 0;
  asio::any_io_executor executor;
  std::function<void()> close;
  std::atomic<Clock::rep> lastTaken{0};  // when the client last took some of it
  bool closing = false;                  // under gMutex
  bool alive = true;                     // on the connection's thread only
  std::list<std::shared_ptr<State>>::iterator entry;
};

void configureAllocator() { mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

std::size_t answersHeld() { return heldInAll(); }

bool answerMemoryLeft() {
  const std::size_t held = heldInAll() + gPromised.load(std::memory_order_relaxed);
  if (held >= kHighWater && !gWasHigh.load(std::memory_order_relaxed)) {
    gWasHigh.store(true, std::memory_order_relaxed);
  }
  return held < kAnswersHeldLimit;
}

HeldAnswer::HeldAnswer(std::size_t bytes) : bytes_(bytes) {
  threadSlot().held.fetch_add(bytes_, std::memory_order_relaxed);
}

HeldAnswer::~HeldAnswer() {
  threadSlot().held.fetch_sub(bytes_, std::memory_order_relaxed);
  if (gWasHigh.load(std::memory_order_relaxed) && heldInAll() < kLowWater &&
      gWasHigh.exchange(false, std::memory_order_relaxed)) {
    malloc_trim(0);
  }
  wakeNext();
}

ClientKey clientKey(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

StalledAnswer::StalledAnswer(const ClientKey& client, std::size_t bytes,
                             asio::any_io_executor executor, std::function<void()> close)
    : state_(std::make_shared<State>()) {
  state_->client = client;
  state_->bytes = bytes;
  state_->executor = std::move(executor);
  state_->close = std::move(close);
  progressed();
  const std::lock_guard lock(gMutex);
  state_->entry = gStalled.insert(gStalled.end(), state_);
  gHeldBy[client] += bytes;
}

StalledAnswer::~StalledAnswer() {
  state_->alive = false;
  const std::lock_guard lock(gMutex);
  gStalled.erase(state_->entry);
  const auto it = gHeldBy.find(state_->client);
  if ((it->second -= state_->bytes) == 0) gHeldBy.erase(it);
  if (state_->closing) gClosing -= state_->bytes;
}

void StalledAnswer::progressed() {
  state_->lastTaken.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

asio::awaitable<bool> waitForAnswerRoom(const ClientKey& client, std::size_t bytes,
                                        std::chrono::milliseconds limit) {
  // Requests already waiting go first, so a newcomer can't take the room freed for them.
  if (gWaiting.load(std::memory_order_relaxed) == 0 && answerMemoryLeft()) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor, std::max(bytes, kLeastPromise));
  {
    const std::lock_guard lock(gMutex);
    gWaiters[client].push_back(waiter);
    gWaiting.fetch_add(1, std::memory_order_relaxed);
  }
  wakeNext();  // the room may be there already
  waiter->timer.expires_after(limit);
  co_await waiter->timer.async_wait(asTuple);
  {
    const std::lock_guard lock(gMutex);
    if (!waiter->woken) {
      const auto it = gWaiters.find(client);
      auto& queue = it->second;
      queue.erase(std::find(queue.begin(), queue.end(), waiter));
      if (queue.empty()) gWaiters.erase(it);
      gWaiting.fetch_sub(1, std::memory_order_relaxed);
      co_return false;
    }
  }
  // The caller counts its answer as soon as this returns; the next waiter's turn comes after.
  gPromised.fetch_sub(waiter->bytes, std::memory_order_relaxed);
  asio::post(executor, [] { wakeNext(); });
  co_return true;
}

asio::awaitable<void> reclaimAnswerRoom() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kReclaimEvery);
    co_await timer.async_wait(asTuple);
    if (gWaiting.load(std::memory_order_relaxed) == 0) continue;
    wakeNext();
    const std::size_t held = heldInAll();
    const auto now = Clock::now();
    const std::lock_guard lock(gMutex);
    std::size_t wanted = held + kReclaimMargin;
    wanted = wanted > kAnswersHeldLimit + gClosing ? wanted - kAnswersHeldLimit - gClosing : 0;
    while (wanted > 0) {
      // The client holding most, and of its answers the one stalled longest.
      StalledAnswer::State* victim = nullptr;
      std::size_t victimHolds = 0;
      Clock::rep victimSince = 0;
      for (const auto& s : gStalled) {
        if (s->closing) continue;
        const Clock::rep since = s->lastTaken.load(std::memory_order_relaxed);
        if (now - Clock::time_point(Clock::duration(since)) < kStalledLongEnough) continue;
        const std::size_t holds = heldBy(s->client);
        if (victim == nullptr || holds > victimHolds ||
            (holds == victimHolds && since < victimSince)) {
          victim = s.get(), victimHolds = holds, victimSince = since;
        }
      }
      if (victim == nullptr) break;
      victim->closing = true;
      gClosing += victim->bytes;
      wanted = wanted > victim->bytes ? wanted - victim->bytes : 0;
      asio::post(victim->executor, [state = *victim->entry] {
        if (state->alive) state->close();
      });
    }
  }
}
