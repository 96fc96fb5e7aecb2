#include "shell/answer_memory.h"

#include <malloc.h>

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

std::atomic<std::size_t> gHeld{0};
std::atomic<bool> gWasHigh{false};

}  // namespace

void configureAllocator() { mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

bool answerMemoryLeft() { return gHeld.load(std::memory_order_relaxed) < kAnswersHeldLimit; }

HeldAnswer::HeldAnswer(std::size_t bytes) : bytes_(bytes) {
  const std::size_t held = gHeld.fetch_add(bytes_, std::memory_order_relaxed) + bytes_;
  if (held >= kHighWater && !gWasHigh.load(std::memory_order_relaxed)) {
    gWasHigh.store(true, std::memory_order_relaxed);
  }
}

HeldAnswer::~HeldAnswer() {
  const std::size_t held = gHeld.fetch_sub(bytes_, std::memory_order_relaxed) - bytes_;
  if (held < kLowWater && gWasHigh.load(std::memory_order_relaxed) &&
      gWasHigh.exchange(false, std::memory_order_relaxed)) {
    malloc_trim(0);
  }
}
