// The store's named queries: every read and write the handlers and the refresh make. Callers
// see records and the engine's error texts, never SQL or the engine.
//
// The seam sits at the query, not under every statement: engines differ per query (how the
// search folds case and escapes, how reals come back, how a refresh batches its 201 rows and
// what a failed step does to the transaction), so each backend holds its own SQL text for
// each query here, and only the conversion of a column's value into a field is shared
// (store/row.h). The SQLite backend's statements are in store/sqlite_statements.cpp, run by
// store/sqlite_queries.cpp; the PostgreSQL backend's are in store/pg_queries.cpp, with a
// refresh's in store/pg_refresh.h. Both take their column lists from
// store/query_columns.h.
//
// Every query is awaited on the calling thread's event loop: on PostgreSQL the thread serves
// other requests while it is in flight; the SQLite file's queries run to the end at once.
//
//   JsonWriter json;
//   StoreStatus status =
//       co_await listStocks([&](const Stock& row) { writeRecord(json, row, kStockFields); });
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/records.h"
#include "store/status.h"

// Called once per row that converts, in the query's order. The row is the query's own and
// is overwritten by the next one: copy what must outlive the call.
template <class R>
using OnRow = std::function<void(const R& row)>;

template <class T>
using StoreCall = boost::asio::awaitable<T>;

// A single-row lookup's answer: the row, or none, and when there is none because the database
// was out of reach (Unavailable or TimedOut), why; outage is ok otherwise. A row that doesn't
// convert is just none; so is a query that fails otherwise on PostgreSQL, while on SQLite
// (where that means a broken file: its tables gone, a step's I/O error) it is Refused.
template <class R>
struct Lookup {
  std::optional<R> row;
  StoreStatus outage;
};

// The list queries call onRow for every row that converts, skipping the others, and answer
// the failure when the query can't be run or stepping fails part-way (after the rows already
// passed on); ok when every row was read.

// Every whole stocks row, newest update first.
[[nodiscard]] StoreCall<StoreStatus> listStocks(const OnRow<Stock>& onRow);
// The stocks whose symbol or name contains term (ASCII letters matched in either case; % and
// _ in the term stay wildcards), highest price first, with Symbol, Name, CurrentPrice and
// ChangePercent filled.
[[nodiscard]] StoreCall<StoreStatus> searchStocks(std::string_view term,
                                                  const OnRow<Stock>& onRow);
// Up to the 100 newest candles of symbol, newest date first; Symbol is left empty. The limit
// counts rows before any is skipped, so a broken row shortens the answer.
[[nodiscard]] StoreCall<StoreStatus> listKLines(std::string_view symbol,
                                                const OnRow<KLineData>& onRow);
// The same over indicators, with Date and the five figures filled; ID, Symbol and UpdateTime
// are left as they are.
[[nodiscard]] StoreCall<StoreStatus> listIndicators(
    std::string_view symbol, const OnRow<TechnicalIndicator>& onRow);

// Which dates a dated history covers: the `days` newest dates that have rows, only those
// from `from` to `to` (inclusive, YYYY-MM-DD, checked by the caller; empty: no bound).
struct HistoryDates {
  std::int64_t days = 1000;
  std::string from;
  std::string to;
};

// One candle per date of symbol, the newest stored for it (the highest id), for the dates
// picks, newest date first; Symbol is left empty and rows without a date are never among them.
// The dates are counted before any row is skipped, so a broken row shortens the answer.
[[nodiscard]] StoreCall<StoreStatus> listKLinesByDate(std::string_view symbol,
                                                      const HistoryDates& picks,
                                                      const OnRow<KLineData>& onRow);
// The same over indicators, filled as listIndicators fills them.
[[nodiscard]] StoreCall<StoreStatus> listIndicatorsByDate(
    std::string_view symbol, const HistoryDates& picks, const OnRow<TechnicalIndicator>& onRow);

// The whole stocks row of symbol.
[[nodiscard]] StoreCall<Lookup<Stock>> findStock(std::string_view symbol);
// Revenue, Profit, ROE and DebtToEquity of symbol's financials row; the rest left at zero.
[[nodiscard]] StoreCall<Lookup<Financials>> findFinancials(std::string_view symbol);

// One refresh in one transaction: inserts quote's stocks row or updates the row of its
// symbol (the id and the name stay, the figures and the update time are replaced), then
// appends the candles and the indicator days as given. Every step runs whatever the one
// before did; a failed step ends only itself, the rows before it kept. The first failure (a
// transaction that could not be begun stores nothing), or ok. Two refreshes of one
// symbol are stored one after the other, the later one's rows after the earlier one's.
[[nodiscard]] StoreCall<StoreStatus> storeRefresh(
    const Stock& quote, std::span<const KLineData> candles,
    std::span<const TechnicalIndicator> indicators);

// A market-mode refresh in one transaction: stores the quote as storeRefresh does, removes
// the candles and indicator days of the quote's symbol dated fromDate or later (every one
// for ""), inserts the candles and the indicator days as given (none dated before fromDate),
// then inserts the financials row or replaces the figures and the update time of the
// symbol's row. Steps run and fail as storeRefresh's do; two refreshes of one symbol at once
// leave the later one's rows alone, so one row a date stays one.
[[nodiscard]] StoreCall<StoreStatus> storeMarketRefresh(
    const Stock& quote, std::span<const KLineData> candles,
    std::span<const TechnicalIndicator> indicators, const Financials& financials,
    std::string_view fromDate);

// The readiness query on the calling thread's reading connection: reads a table the service
// needs, not just the connection, and gives up after limit.
[[nodiscard]] StoreCall<StoreStatus> pingStore(std::chrono::milliseconds limit);

// True when the store's calls hold their thread until they end (the SQLite file's do, waiting
// for its write lock): the caller then keeps writers off the threads that serve reads.
bool storeBlocksThreads();
