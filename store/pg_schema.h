// The schema on PostgreSQL: the four tables and the two history indexes, created when
// missing at every start; existing tables are left as they are. On a hot standby, which
// takes no DDL, only checked. The market seed's table, for the market mode only.
#pragma once

#include <cstdint>
#include <optional>

#include "store/market_seed.h"
#include "store/status.h"

// On the write connection of store/pg.h, under a lock that processes starting at once on an
// empty database take in turn. The engine's text when a table can't be created. On a hot
// standby nothing is created: when a table or a column the reads need is missing there, the
// engine's text behind words that say the server is a standby.
StoreStatus createPostgresSchema();

// The market seed the database keeps, on the write connection. When it keeps none, drawn is
// stored (the table created if missing) and read back in one transaction under the same lock,
// so processes starting at once on a new database all get the first one's. On a hot standby
// nothing is written: kept stays empty when the primary has kept none there yet. The
// engine's text on failure.
StoreStatus keepPostgresMarketSeed(std::uint64_t drawn, std::optional<KeptMarketSeed>& kept);
