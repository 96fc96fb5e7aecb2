// The settings the PostgreSQL store is opened with: its pool and its deadlines. Apart from
// store/pg.h so that start-up, which reads them from the environment, needs no libpq.
#pragma once

#include <chrono>
#include <optional>

struct PgOptions {
  // Connections each serving thread keeps for reads; each carries many queries at once.
  int poolPerThread = 2;
  // How long a read may take, connecting included, before it is answered as timed out.
  std::chrono::milliseconds readDeadline{2000};
  // A refresh may first wait lock_timeout (5 s) for another's row lock, then work as a read.
  // Past it, a refresh whose statements before the COMMIT have not all answered is cancelled.
  std::chrono::milliseconds writeDeadline{7000};
  // From the refresh's start (at least writeDeadline): how long a COMMIT already sent on is
  // waited for before the outcome is answered unknown. Under HAProxy's refresh timeout (30 s).
  std::chrono::milliseconds commitDeadline{20000};
  // A connection whose oldest query has waited this long is passed over for new ones.
  std::chrono::milliseconds stalledAfter{100};
  // A reader above the thread's share is closed once it has had no query for this long.
  std::chrono::milliseconds readerIdle{60000};
};

// What a test may set of PgOptions (STOCK_TEST_LIMITS) over what start-up read; none: that.
struct PgTestLimits {
  std::optional<std::chrono::milliseconds> stalledAfter;
  std::optional<std::chrono::milliseconds> readerIdle;
  std::optional<std::chrono::milliseconds> writeDeadline;
  std::optional<std::chrono::milliseconds> commitDeadline;
};
