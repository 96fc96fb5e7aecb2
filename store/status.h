// What a store call answered: ok, or why it failed, in the engine's text and of what kind.
// Every store function and both backends answer with it; std::optional is left for "found
// or not".
//
//   StoreStatus status = co_await storeRefresh(quote, candles, days);
//   if (!status.ok()) return errorReply(status.text(), 500);
#pragma once

#include <string>
#include <utility>

// Unavailable: the database could not be reached or answered busy or locked, which passes by
// itself; TimedOut: no answer within the call's deadline (the text is then the service's
// own, naming it); Unknown: a write whose commit may have been made, its answer not had
// within the bound (so not to be tried again as failed); Refused: anything else.
enum class StoreFailure { Refused, Unavailable, TimedOut, Unknown };

class [[nodiscard]] StoreStatus {
 public:
  // Ok.
  StoreStatus() = default;
  static StoreStatus failed(std::string text, StoreFailure failure = StoreFailure::Refused) {
    StoreStatus status;
    status.ok_ = false;
    status.text_ = std::move(text);
    status.failure_ = failure;
    return status;
  }

  bool ok() const { return ok_; }
  // The engine's text; empty when ok.
  const std::string& text() const { return text_; }
  // Meaningful only when not ok.
  StoreFailure failure() const { return failure_; }

 private:
  bool ok_ = true;
  std::string text_;
  StoreFailure failure_ = StoreFailure::Refused;
};

// For steps that each run whatever the one before did: first keeps its failure, and takes
// step's when it has none yet.
inline void keepFirstFailure(StoreStatus& first, StoreStatus step) {
  if (first.ok() && !step.ok()) first = std::move(step);
}
