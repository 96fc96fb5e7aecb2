// Whether the database answers: the readiness probe's query.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "store/queries.h"

// Runs the readiness query (pingStore) on the calling thread's reading connection, giving up
// after limit. The engine's text when it fails, the timeout's when it took longer than limit,
// or a note when a store that can't be cut short answered later than that; nothing when all
// is well.
[[nodiscard]] StoreCall<std::optional<std::string>> checkDatabase(std::chrono::milliseconds limit);
