// STOCK_TEST_LIMITS: the service's timeouts that operators have no setting for, shortened so
// that the end-to-end tests see each run out within a second or two rather than wait out the
// defaults. Not an operator's setting: the defaults are what the service is built for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/server/admin.h"
#include "shell/server/server.h"
#include "store/pg_options.h"

// What a test may shorten.
struct TestLimits {
  ServeOptions* serve;
  ReadinessLimits* readiness;
  std::optional<int>* sqliteBusyMs;  // the SQLite store's busy timeout, given as it is opened
  PgTestLimits* postgres;            // the PostgreSQL store's pool, likewise
};

// Sets the limits named in text, a list "name=milliseconds,name=milliseconds" (1 to 3600000;
// empty: none), the names those of kTestLimitNames. Returns the first entry that is not one
// of those; what it set before then stays set, as the caller exits on it.
[[nodiscard]] std::optional<std::string> applyTestLimits(std::string_view text,
                                                         const TestLimits& limits);

inline constexpr std::string_view kTestLimitNames =
    "body, linger, admin_wait, memory_wait, stop_bound, idle_quiet, sqlite_busy, "
    "log_drop_window, stream_heartbeat, stream_retry, pg_stalled_after, pg_reader_idle, "
    "pg_write_deadline, pg_commit_wait";
