#include "shell/answer_memory.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>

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

}  // namespace

void configureAllocator() { mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

bool answerMemoryLeft() {
  const std::size_t held = heldInAll();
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
}
