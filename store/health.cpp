#include "store/health.h"

#include "store/queries.h"

std::optional<std::string> checkDatabase(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // A file replaced by one without the table, or locked past the busy timeout, is not ready.
  if (auto error = pingStore()) return error;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (took > limit) return "database answered after " + std::to_string(took.count()) + " ms";
  return std::nullopt;
}
