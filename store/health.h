// Whether the database answers: the readiness probe's query.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// Runs the readiness query (pingStore) on the calling thread's reading connection. The
// engine's text when it fails, or a note when it answered later than limit; nothing when all
// is well.
[[nodiscard]] std::optional<std::string> checkDatabase(std::chrono::milliseconds limit);
