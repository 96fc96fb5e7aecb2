// The store's named queries: every read and write the handlers and the refresh make. Callers
// see records and the engine's error texts, never SQL or the engine.
//
// The seam sits at the query, not under every statement: engines differ per query (how the
// search folds case and escapes, how reals come back, how a refresh batches its 201 rows and
// what a failed step does to the transaction), so each backend holds its own SQL text for
// each query here, and only the conversion of a column's value into a field is shared
// (store/row.h). The SQLite backend's text is in sqlite_queries.cpp.
//
//   JsonWriter json;
//   auto error = listStocks([&](const Stock& row) { writeRecord(json, row, kStockFields); });
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/records.h"

// Called once per row that converts, in the query's order. The row is the query's own and
// is overwritten by the next one: copy what must outlive the call.
template <class R>
using OnRow = std::function<void(const R& row)>;

// The list queries call onRow for every row that converts, skipping the others, and answer
// the engine's text when the query can't be run or stepping fails part-way (after the rows
// already passed on); nullopt when every row was read.

// Every whole stocks row, newest update first.
[[nodiscard]] std::optional<std::string> listStocks(const OnRow<Stock>& onRow);
// The stocks whose symbol or name contains term (ASCII letters matched in either case; % and
// _ in the term stay wildcards), highest price first, with Symbol, Name, CurrentPrice and
// ChangePercent filled.
[[nodiscard]] std::optional<std::string> searchStocks(std::string_view term,
                                                      const OnRow<Stock>& onRow);
// Up to the 100 newest candles of symbol, newest date first; Symbol is left empty. The limit
// counts rows before any is skipped, so a broken row shortens the answer.
[[nodiscard]] std::optional<std::string> listKLines(std::string_view symbol,
                                                    const OnRow<KLineData>& onRow);
// The same over indicators, with Date and the five figures filled; ID, Symbol and UpdateTime
// are left as they are.
[[nodiscard]] std::optional<std::string> listIndicators(std::string_view symbol,
                                                        const OnRow<TechnicalIndicator>& onRow);

// The single-row lookups answer nothing alike for no row, a row that doesn't convert and a
// query that fails: their callers show no engine text.

// The whole stocks row of symbol.
[[nodiscard]] std::optional<Stock> findStock(std::string_view symbol);
// Revenue, Profit, ROE and DebtToEquity of symbol's financials row; the rest left at zero.
[[nodiscard]] std::optional<Financials> findFinancials(std::string_view symbol);

// One refresh in one transaction: inserts quote's stocks row or updates the row of its
// symbol (the id and the name stay, the figures and the update time are replaced), then
// appends the candles and the indicator days as given. Every step runs whatever the one
// before did; a failed step ends only itself, the rows before it kept. The engine's text of
// the first failure (a transaction that could not be begun stores nothing), or nullopt.
// Refreshes are serialised.
[[nodiscard]] std::optional<std::string> storeRefresh(
    const Stock& quote, std::span<const KLineData> candles,
    std::span<const TechnicalIndicator> indicators);

// The readiness query on the calling thread's reading connection: reads a table the service
// needs, not just the connection. The engine's text when it fails, or nullopt.
[[nodiscard]] std::optional<std::string> pingStore();
