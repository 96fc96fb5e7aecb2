// A refresh's statements on PostgreSQL and their values, shared by the backend and the
// benchmark's floor, which must run exactly what the backend runs.
#pragma once

#include <span>

#include "store/pg.h"
#include "store/records.h"

// An update first, and the insert only when no row was there: an insert that conflicts
// would still take a number from the id sequence, and the next new stock's id would not be
// the one SQLite gives it. Two processes inserting one new symbol at once meet in the
// conflict clause.
extern const PgQuery kPgStoreStock;
// All the rows of a step in one statement, in the order given (their ids ascending in it).
inline constexpr PgQuery kPgInsertKLines = {"insert_klines", R"sql(
INSERT INTO klines (symbol, date, open, high, low, close, volume)
SELECT symbol, date, open, high, low, close, volume
FROM unnest($1::text[], $2::text[], $3::float8[], $4::float8[], $5::float8[], $6::float8[], $7::int8[])
WITH ORDINALITY AS r(symbol, date, open, high, low, close, volume, n) ORDER BY n)sql"};
inline constexpr PgQuery kPgInsertIndicators = {"insert_indicators", R"sql(
INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time)
SELECT symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time
FROM unnest($1::text[], $2::text[], $3::float8[], $4::float8[], $5::float8[], $6::float8[], $7::float8[], $8::float8[], $9::text[])
WITH ORDINALITY AS r(symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time, n) ORDER BY n)sql"};

// A market-mode refresh's: every candle, every indicator day of the symbol ($1) removed first;
// the financials row inserted or its figures and update time replaced last.
// A symbol's rows from a date on ($2; '' for every row).
inline constexpr PgQuery kPgDeleteKLines = {
    "delete_klines",
    R"sql(DELETE FROM klines WHERE symbol COLLATE "C" = $1::text AND ($2::text = '' OR date >= $2::text))sql"};
inline constexpr PgQuery kPgDeleteIndicators = {
    "delete_indicators",
    R"sql(DELETE FROM indicators WHERE symbol COLLATE "C" = $1::text AND ($2::text = '' OR date >= $2::text))sql"};
extern const PgQuery kPgStoreFinancials;

// The last statement before the commit, run only when the others succeeded: every listening
// process hears of the refresh once it is committed, and of none rolled back.
inline constexpr const char* kPgChangeChannel = "stock_changes";
extern const PgQuery kPgNotifyChange;

// The values of each statement, in its parameters' order.
PgParams pgStockParams(const Stock& stock);
PgParams pgCandleParams(std::span<const KLineData> rows);
PgParams pgIndicatorParams(std::span<const TechnicalIndicator> rows);
PgParams pgNotifyParams(const Stock& stock);
PgParams pgSymbolParams(const Stock& stock);
PgParams pgFinancialsParams(const Financials& financials);
