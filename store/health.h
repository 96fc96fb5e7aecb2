// Whether the database answers: the readiness probe's query.
#pragma once

#include <chrono>
#include "store/queries.h"
#include "store/status.h"

// Runs the readiness query (pingStore) on the calling thread's reading connection, giving up
// after limit. The engine's text when it fails, the timeout's when it took longer than limit,
// or a note when a store that can't be cut short answered later than that (TimedOut); ok
// when all is well.
[[nodiscard]] StoreCall<StoreStatus> checkDatabase(std::chrono::milliseconds limit);
