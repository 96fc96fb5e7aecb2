// The SQLite backend's statements, one text each, shared by the backend and the benchmark's
// floors, which must run exactly what the backend runs. Each pointer stays the same for the
// process's life: a connection's statement cache is keyed by it.
#pragma once

// Every whole stocks row, newest update first.
extern const char* const kSqliteListStocks;
// symbol, name, current_price, change_percent of the stocks whose symbol (?1) or name (?2)
// is LIKE the pattern, highest price first.
extern const char* const kSqliteSearchStocks;
// The 100 newest candles and indicator days of the symbol bound first.
extern const char* const kSqliteListKLines;
extern const char* const kSqliteListIndicators;
// One row per date, the newest stored for it, of the newest dates of the symbol (?1) that
// have rows, at most ?2 of them, newest first, only those from ?3 when from and to ?4 when to
// (both inclusive). Each date is one step down the (symbol, date) index, so the cost is that
// of the dates answered, however many rows each date has.
const char* sqliteKLinesByDate(bool from, bool to);
const char* sqliteIndicatorsByDate(bool from, bool to);
extern const char* const kSqliteFindStock;
extern const char* const kSqliteFindFinancials;
// Inserts a stocks row, or replaces the figures and the update time of its symbol's row (the
// id and the name stay).
extern const char* const kSqliteStoreStock;
// One candle, one indicator day: a refresh runs each once per row.
extern const char* const kSqliteInsertKLine;
extern const char* const kSqliteInsertIndicator;
// A market-mode refresh's: every candle, every indicator day of the symbol bound first; the
// financials row inserted or its figures and update time replaced.
extern const char* const kSqliteDeleteKLines;
extern const char* const kSqliteDeleteIndicators;
extern const char* const kSqliteStoreFinancials;
extern const char* const kSqlitePing;
