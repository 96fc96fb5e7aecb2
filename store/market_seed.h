// The market model's seed as a database keeps it: the one row of a table of its own,
// market_seed, made only by a process in market mode that was given no MARKET_SEED. Its 64
// bits go into the signed column (SQLite INTEGER, PostgreSQL BIGINT) as they are: a seed of
// 2^63 or more reads back negative in SQL and as itself here.
#pragma once

#include <cstdint>

struct KeptMarketSeed {
  std::uint64_t Seed = 0;
  // True when this start drew it and stored it first; false when it was read.
  bool Drawn = false;
};
