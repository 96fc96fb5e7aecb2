// The schema script run at every start: creates the four tables, and the two indexes of the
// history lookups, when they are missing, and leaves existing ones untouched; and the market
// seed's table, for the market mode only.
#pragma once

#include <cstdint>
#include <optional>

#include "store/market_seed.h"
#include "store/sqlite_db.h"
#include "store/status.h"

extern const char* const kSqliteSchemaScript;

// Runs the schema script on the open database; the engine's text when a table cannot be
// created. An index that cannot be created is left out: it changes no answer.
StoreStatus createSqliteSchema();
// The same, on a session already held (the reopen hook's).
StoreStatus createSqliteSchema(SqliteWriteSession& session);

// The market seed the file keeps. When it keeps none, drawn is stored (the table created if
// missing) and read back in one transaction, so processes starting at once on a new file all
// get the one whose transaction came first. kept stays empty when the file keeps none and is
// open read-only. The engine's text on failure.
StoreStatus keepSqliteMarketSeed(std::uint64_t drawn, std::optional<KeptMarketSeed>& kept);
// The same, on a session already held (the reopen hook's).
StoreStatus keepSqliteMarketSeed(SqliteWriteSession& session, std::uint64_t drawn,
                                 std::optional<KeptMarketSeed>& kept);
