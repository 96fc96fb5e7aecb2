#include "store/health.h"

#include "store/db.h"

std::optional<std::string> checkDatabase(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // A table the service needs, not just the connection: a file replaced by one without it,
  // or locked past the busy timeout, is not ready.
  Statement st = Statement::forReading("SELECT 1 FROM stocks LIMIT 1");
  if (!st) return st.error();
  if (st.step() == Step::Error) return st.error();
  st.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (took > limit) return "database answered after " + std::to_string(took.count()) + " ms";
  return std::nullopt;
}
