// A process-wide bound on the memory that answers hold until their clients have taken them,
// so that clients which ask and never read cannot make the service grow without limit.
#pragma once

#include <cstddef>

// The memory the service may take while clients are slow to read. Requests are taken while the
// answers made and not yet sent, and those being made (counted at their route's last size),
// hold less than kAnswersHeldLimit; the rest of the budget is for the database's caches and
// the misjudged. Past that, new requests wait for room and are then answered 503 (see
// dispatch.cpp).
inline constexpr std::size_t kAnswerMemoryBudget = 256u * 1024 * 1024;
inline constexpr std::size_t kAnswersHeldLimit = kAnswerMemoryBudget - 96u * 1024 * 1024;

// Makes large allocations (big answers) their own mappings, returned to the system the moment
// they are freed. Called once at start, before serving.
void configureAllocator();

// True while the answers held are within the budget.
[[nodiscard]] bool answerMemoryLeft();

// Counts bytes as held by an answer for as long as it lives.
class HeldAnswer {
 public:
  explicit HeldAnswer(std::size_t bytes);
  ~HeldAnswer();
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

 private:
  std::size_t bytes_;
};
