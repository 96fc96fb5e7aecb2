// Opening the process's store from DATABASE_URL's text: the SQLite file ./stock.db when it is
// empty, PostgreSQL for a postgres:// or postgresql:// URI or a libpq key=value string. The
// schema is checked or created and the backend the named queries run on is chosen.
#pragma once

#include <optional>
#include <string>

#include "store/market_seed.h"
#include "store/pg_options.h"
#include "store/status.h"

// What start-up sets besides the url.
struct StoreSettings {
  // How long a SQLite statement waits for another connection's lock; none: the SQLite
  // layer's default.
  std::optional<int> sqliteBusyMs;
  // Asked only for a PostgreSQL url, after the url is found to name one (reading the
  // settings may end the process).
  PgOptions (*postgresOptions)() = nullptr;
  PgTestLimits postgresTestLimits;
  // Market mode without MARKET_SEED: set, the seed the database keeps is read into it, one
  // drawn now kept first where it has none. Null (classic mode, or a seed given): nothing of
  // a seed is read, written or created.
  KeptMarketSeed* marketSeed = nullptr;
};

// Opens the store url names, with settings. On SQLite the
// journal mode is logged unless it is WAL, and a file deleted or replaced while serving gets
// the schema again, with a log line. The failure's text is what start-up ends with; the url
// itself is never in it (it may hold the password). Where a seed is asked for and the
// database has none and can't take one (a read-only SQLite file, a hot standby), the open
// fails saying MARKET_SEED is required there.
StoreStatus openStore(const std::string& url, const StoreSettings& settings);
