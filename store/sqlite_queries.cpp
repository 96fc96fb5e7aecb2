// Each named query on the SQLite file of store/sqlite_db.h, with the statements of
// store/sqlite_statements.h.
#include <span>
#include <variant>

#include "store/backend.h"
#include "store/call_health.h"
#include "store/change_feed.h"
#include "store/query_columns.h"
#include "store/search_pattern.h"
#include "store/sqlite_change_watch.h"
#include "store/sqlite_db.h"
#include "store/sqlite_row.h"
#include "store/sqlite_statements.h"

namespace {

// Steps the prepared and bound statement through its rows, passing on each that converts.
template <const auto& columns, class R>
StoreStatus readList(SqliteStatement& st, const OnRow<R>& onRow) {
  if (!st) return StoreStatus::failed(st.error());
  R row;
  return forEachSqliteRowOf<columns>(st, row, [&] { onRow(row); });
}

// The engine's failure of a lookup: Unavailable when the file was locked past the busy
// timeout (recorded for readiness), Refused otherwise. Neither is an answer that the row is
// missing: a store that lost its tables answered 404 for every lookup while its lists failed.
template <class R>
Lookup<R> failedLookup(const SqliteStatement& st) {
  if (st.busy()) {
    noteStoreCall(true, st.error());
    return {std::nullopt, StoreStatus::failed(st.error(), StoreFailure::Unavailable)};
  }
  return {std::nullopt, StoreStatus::failed(st.error())};
}

// Binds the symbol and reads the first row: none when the query found nothing or gave a row
// that doesn't convert, the engine's failure when it couldn't be prepared or a step failed.
// The statement is reset as soon as the row is read, so the read transaction doesn't outlive
// the lookup.
template <class R>
Lookup<R> readOne(SqliteStatement& st, std::string_view symbol, std::span<const Field<R>> columns) {
  if (!st) return failedLookup<R>(st);
  st.bind(1, symbol);
  R row;
  const SqliteStep step = st.step();
  const bool found = step == SqliteStep::Row && readRow(st, columns, row);
  st.reset();
  if (step == SqliteStep::Error) return failedLookup<R>(st);
  if (!found) return {};
  return {row, StoreStatus()};
}

// Binds the symbol and the dates' bounds to a statement of sqliteKLinesByDate's form and reads
// its rows.
template <const auto& columns, class R>
StoreStatus readByDate(const char* (*statement)(bool, bool), std::string_view symbol,
                       const HistoryDates& picks, const OnRow<R>& onRow) {
  SqliteStatement st =
      SqliteStatement::forReading(statement(!picks.from.empty(), !picks.to.empty()));
  if (st) {
    st.bind(1, symbol);
    st.bind(2, picks.days);
    if (!picks.from.empty()) st.bind(3, picks.from);
    if (!picks.to.empty()) st.bind(4, picks.to);
  }
  return readList<columns>(st, onRow);
}

// Binds the listed fields of row to the parameters 1, 2, ..., in order.
template <class R>
void bindFields(SqliteStatement& st, const R& row, std::span<const Field<R>> fields) {
  int index = 1;
  for (const Field<R>& f : fields) {
    std::visit([&](auto member) { st.bind(index, row.*member); }, f.member);
    ++index;
  }
}

// One statement over the listed fields of row.
template <class R>
StoreStatus storeRow(SqliteWriteSession& session, const char* sql, const R& row,
                     std::span<const Field<R>> fields) {
  SqliteStatement st = session.prepare(sql);
  if (!st) return StoreStatus::failed(st.error());
  bindFields(st, row, fields);
  if (st.step() == SqliteStep::Error) return StoreStatus::failed(st.error());
  return {};
}

StoreStatus removeRowsOf(SqliteWriteSession& session, const char* sql, std::string_view symbol,
                         std::string_view fromDate) {
  SqliteStatement st = session.prepare(sql);
  if (!st) return StoreStatus::failed(st.error());
  st.bind(1, symbol);
  st.bind(2, fromDate);
  if (st.step() == SqliteStep::Error) return StoreStatus::failed(st.error());
  return {};
}

// Runs steps(session, note) in one transaction, note keeping the first failure, and answers it.
//
// One transaction: one disk sync per refresh instead of one per row, and readers see the
// refresh whole or not at all. IMMEDIATE takes the write lock up front. Another process
// holding it past the busy timeout then fails the refresh before anything is written,
// instead of failing the first step and letting the later ones land once the lock goes: half
// a refresh. A failed statement undoes only itself, so the rows before it are still
// committed. Should the engine end the transaction on its own (I/O error, full disk), the
// later steps run in autocommit mode.
template <class Steps>
StoreStatus inOneTransaction(const Steps& steps) {
  StoreStatus first;
  auto note = [&](StoreStatus step) { keepFirstFailure(first, std::move(step)); };
  SqliteWriteSession session;
  if (StoreStatus begun = session.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  steps(session, note);
  if (session.inTransaction()) {
    note(session.exec("COMMIT"));
    // A commit that failed (busy past the timeout, I/O) leaves the transaction open; the
    // next refresh must not inherit it.
    if (session.inTransaction()) (void)session.exec("ROLLBACK");
  }
  // Replaced between the look at the session's start and the commit, the file written is no
  // longer the one served: not stored, as far as any reader will see.
  if (session.followIfReplaced()) {
    return StoreStatus::failed("数据库文件在刷新时被删除或替换, 本次刷新未存入现在的文件");
  }
  return first;
}

// Runs the insert once per row, stopping at the first that fails (the rows before it stay).
template <class R>
StoreStatus insertEach(SqliteWriteSession& session, const char* sql, std::span<const R> rows,
                       std::span<const Field<R>> fields) {
  SqliteStatement st = session.prepare(sql);
  if (!st) return StoreStatus::failed(st.error());
  for (const R& row : rows) {
    bindFields(st, row, fields);
    const SqliteStep step = st.step();
    st.reset();
    if (step == SqliteStep::Error) return StoreStatus::failed(st.error());
  }
  return {};
}

}  // namespace

namespace sqlite_store {

StoreStatus listStocks(const OnRow<Stock>& onRow) {
  SqliteStatement st = SqliteStatement::forReading(kSqliteListStocks);
  return readList<kStockFields>(st, onRow);
}

StoreStatus searchStocks(std::string_view term, const OnRow<Stock>& onRow) {
  const std::string pattern = likePatternContaining(term);
  SqliteStatement st = SqliteStatement::forReading(kSqliteSearchStocks);
  if (st) {
    st.bind(1, pattern);
    st.bind(2, pattern);
  }
  return readList<kSearchColumns>(st, onRow);
}

StoreStatus listKLines(std::string_view symbol, const OnRow<KLineData>& onRow) {
  SqliteStatement st = SqliteStatement::forReading(kSqliteListKLines);
  if (st) st.bind(1, symbol);
  return readList<kKLineColumns>(st, onRow);
}

StoreStatus listIndicators(std::string_view symbol, const OnRow<TechnicalIndicator>& onRow) {
  SqliteStatement st = SqliteStatement::forReading(kSqliteListIndicators);
  if (st) st.bind(1, symbol);
  return readList<kIndicatorColumns>(st, onRow);
}

StoreStatus listKLinesByDate(std::string_view symbol, const HistoryDates& picks,
                             const OnRow<KLineData>& onRow) {
  return readByDate<kKLineColumns>(sqliteKLinesByDate, symbol, picks, onRow);
}

StoreStatus listIndicatorsByDate(std::string_view symbol, const HistoryDates& picks,
                                 const OnRow<TechnicalIndicator>& onRow) {
  return readByDate<kIndicatorColumns>(sqliteIndicatorsByDate, symbol, picks, onRow);
}

Lookup<Stock> findStock(std::string_view symbol) {
  SqliteStatement st = SqliteStatement::forReading(kSqliteFindStock);
  return readOne<Stock>(st, symbol, kStockFields);
}

Lookup<Financials> findFinancials(std::string_view symbol) {
  SqliteStatement st = SqliteStatement::forReading(kSqliteFindFinancials);
  return readOne<Financials>(st, symbol, kFinancialsFigures);
}

StoreStatus storeRefresh(const Stock& quote, std::span<const KLineData> candles,
                         std::span<const TechnicalIndicator> indicators) {
  return inOneTransaction([&](SqliteWriteSession& session, const auto& note) {
    note(storeRow(session, kSqliteStoreStock, quote, kStockInsertFields));
    note(insertEach(session, kSqliteInsertKLine, candles, kKLineInsertFields));
    note(insertEach(session, kSqliteInsertIndicator, indicators, kIndicatorInsertFields));
  });
}

StoreStatus storeMarketRefresh(const Stock& quote, std::span<const KLineData> candles,
                               std::span<const TechnicalIndicator> indicators,
                               const Financials& financials, std::string_view fromDate) {
  return inOneTransaction([&](SqliteWriteSession& session, const auto& note) {
    note(storeRow(session, kSqliteStoreStock, quote, kStockInsertFields));
    note(removeRowsOf(session, kSqliteDeleteKLines, quote.Symbol, fromDate));
    note(removeRowsOf(session, kSqliteDeleteIndicators, quote.Symbol, fromDate));
    note(insertEach(session, kSqliteInsertKLine, candles, kKLineInsertFields));
    note(insertEach(session, kSqliteInsertIndicator, indicators, kIndicatorInsertFields));
    note(storeRow(session, kSqliteStoreFinancials, financials, kFinancialsInsertFields));
  });
}

StoreStatus pingStore() {
  SqliteStatement st = SqliteStatement::forReading(kSqlitePing);
  if (!st) return StoreStatus::failed(st.error());
  if (st.step() == SqliteStep::Error) return StoreStatus::failed(st.error());
  st.reset();
  return {};
}

}  // namespace sqlite_store

namespace {

// The file's calls run to their end on the calling thread; awaited, they answer at once.
StoreCall<StoreStatus> listStocksNow(const OnRow<Stock>& onRow) {
  co_return sqlite_store::listStocks(onRow);
}

StoreCall<StoreStatus> searchStocksNow(std::string_view term,
                                       const OnRow<Stock>& onRow) {
  co_return sqlite_store::searchStocks(term, onRow);
}

StoreCall<StoreStatus> listKLinesNow(std::string_view symbol,
                                     const OnRow<KLineData>& onRow) {
  co_return sqlite_store::listKLines(symbol, onRow);
}

StoreCall<StoreStatus> listIndicatorsNow(std::string_view symbol,
                                         const OnRow<TechnicalIndicator>& onRow) {
  co_return sqlite_store::listIndicators(symbol, onRow);
}

StoreCall<StoreStatus> listKLinesByDateNow(std::string_view symbol, const HistoryDates& picks,
                                           const OnRow<KLineData>& onRow) {
  co_return sqlite_store::listKLinesByDate(symbol, picks, onRow);
}

StoreCall<StoreStatus> listIndicatorsByDateNow(std::string_view symbol, const HistoryDates& picks,
                                               const OnRow<TechnicalIndicator>& onRow) {
  co_return sqlite_store::listIndicatorsByDate(symbol, picks, onRow);
}

StoreCall<Lookup<Stock>> findStockNow(std::string_view symbol) {
  co_return sqlite_store::findStock(symbol);
}

StoreCall<Lookup<Financials>> findFinancialsNow(std::string_view symbol) {
  co_return sqlite_store::findFinancials(symbol);
}

// Passed on before the refresh is answered: this process's streams hear of it at once. Read
// back, since the row keeps its id and name from before.
void tellStreams(const Stock& quote, const StoreStatus& stored) {
  if (Lookup<Stock> row = sqlite_store::findStock(quote.Symbol); row.row) {
    if (stored.ok()) {
      noteStockStored(*row.row);
    } else {
      noteStockLeftByFailure(*row.row);
    }
  }
}

StoreCall<StoreStatus> storeRefreshNow(
    const Stock& quote, std::span<const KLineData> candles,
    std::span<const TechnicalIndicator> indicators) {
  StoreStatus stored = sqlite_store::storeRefresh(quote, candles, indicators);
  tellStreams(quote, stored);
  co_return stored;
}

StoreCall<StoreStatus> storeMarketRefreshNow(
    const Stock& quote, std::span<const KLineData> candles,
    std::span<const TechnicalIndicator> indicators, const Financials& financials,
    std::string_view fromDate) {
  StoreStatus stored =
      sqlite_store::storeMarketRefresh(quote, candles, indicators, financials, fromDate);
  tellStreams(quote, stored);
  co_return stored;
}

// The file's own busy timeout bounds the wait; the readiness check reports a slow answer.
StoreCall<StoreStatus> pingStoreNow(std::chrono::milliseconds) {
  co_return sqlite_store::pingStore();
}

}  // namespace

const StoreBackend kSqliteStore = {
    "sqlite",
    /*blocksThreads=*/true,
    listStocksNow,
    searchStocksNow,
    listKLinesNow,
    listIndicatorsNow,
    listKLinesByDateNow,
    listIndicatorsByDateNow,
    findStockNow,
    findFinancialsNow,
    storeRefreshNow,
    storeMarketRefreshNow,
    pingStoreNow,
    startSqliteChangeWatch,
};
