// How the serving threads' database calls have fared in the last seconds, for readiness: the
// probe's own query can succeed on its connection while most of the others fail (the server
// out of connection slots, connections lost).
#pragma once

#include <chrono>
#include <string>

// Records one call: failed when the database could not be reached or answered too late (an
// error the database itself reported is an answer, not a failure here).
void noteStoreCall(bool failed, const std::string& failure = {});

struct StoreCallHealth {
  long calls = 0;
  long failed = 0;
  std::string lastFailure;  // the latest failure's text, empty when none
};

// The calls recorded over about the last window (whole seconds, at most 8).
[[nodiscard]] StoreCallHealth recentStoreCalls(std::chrono::seconds window);
