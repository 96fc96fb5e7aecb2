#include "store/health.h"

StoreCall<std::optional<std::string>> checkDatabase(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // A file replaced by one without the table, or locked past the busy timeout, is not ready.
  if (auto error = co_await pingStore(limit)) co_return error->text;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (took > limit) co_return "database answered after " + std::to_string(took.count()) + " ms";
  co_return std::nullopt;
}
