// The PostgreSQL text of each named query, on the connections of store/pg.h. Where the
// engines differ, the SQL here answers as the SQLite text does: text compared and sorted
// byte by byte (the "C" collation), NULLs last in a descending order as SQLite puts them,
// ties in the order SQLite's scan leaves them, and the search folding ASCII letters only with
// no escape character.
#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "shell/http/utf8.h"
#include "store/backend.h"
#include "store/query_columns.h"
#include "store/search_pattern.h"
#include "store/pg.h"
#include "store/pg_link.h"
#include "store/pg_listen.h"
#include "store/pg_lookups.h"
#include "store/pg_refresh.h"
#include "store/pg_row.h"

namespace {

constexpr PgQuery kListStocks = {
    "list_stocks",
    R"sql(SELECT * FROM stocks ORDER BY update_time COLLATE "C" DESC NULLS LAST, id)sql"};
constexpr PgQuery kSearchStocks = {
    "search_stocks",
    R"sql(SELECT symbol, name, current_price, change_percent FROM stocks
WHERE symbol COLLATE "C" ILIKE $1::text ESCAPE '' OR name COLLATE "C" ILIKE $1::text ESCAPE ''
ORDER BY current_price DESC NULLS LAST, id)sql"};
constexpr PgQuery kListKLines = {
    "list_klines",
    R"sql(SELECT date, open, high, low, close, volume FROM klines
WHERE symbol COLLATE "C" = $1::text ORDER BY date COLLATE "C" DESC NULLS LAST, id DESC LIMIT 100)sql"};
constexpr PgQuery kListIndicators = {
    "list_indicators",
    R"sql(SELECT date, rsi, macd, macd_signal, ma5, ma10, ma20 FROM indicators
WHERE symbol COLLATE "C" = $1::text ORDER BY date COLLATE "C" DESC NULLS LAST, id DESC LIMIT 100)sql"};
constexpr PgQuery kFindFinancials = {
    "find_financials",
    R"sql(SELECT revenue, profit, roe, debt_to_equity FROM financials
WHERE symbol COLLATE "C" = $1::text LIMIT 1)sql"};
constexpr PgQuery kPing = {"ping", "SELECT 1 FROM stocks LIMIT 1"};

// One row per date, the newest of each, walking the dates down from the newest: each step is
// the newest row below the last date, one descent of the history index (read backwards, as
// the plain history reads it), so a date's other rows are jumped over rather than read. $1 the
// symbol, $2 the most dates, then the lower bound and the upper one, each only when given.
template <class R>
std::string byDate(std::string_view table, std::span<const Field<R>> columns, bool from,
                   bool to) {
  const std::string cols = columnList(columns);
  const std::string t(table);
  const std::string fromBound = from ? " AND date COLLATE \"C\" >= $3::text" : "";
  const std::string toBound =
      to ? std::string(" AND date COLLATE \"C\" <= $") + (from ? "4" : "3") + "::text" : "";
  const std::string order = " ORDER BY date COLLATE \"C\" DESC NULLS LAST, id DESC LIMIT 1";
  std::string sql = "WITH RECURSIVE pick AS (\n";
  sql += "  (SELECT 1::int8 AS n, " + cols + " FROM " + t +
         " WHERE symbol COLLATE \"C\" = $1::text AND date IS NOT NULL" + fromBound + toBound +
         order + ")\n";
  sql += "  UNION ALL\n";
  sql += "  SELECT pick.n + 1, " + columnList(columns, "k.") + " FROM pick CROSS JOIN LATERAL (\n";
  sql += "    SELECT " + cols + " FROM " + t +
         " WHERE symbol COLLATE \"C\" = $1::text AND date COLLATE \"C\" < pick.date" + fromBound +
         order + ") AS k\n";
  sql += "  WHERE pick.n < $2::int8\n";
  sql += ")\nSELECT " + cols + " FROM pick ORDER BY date COLLATE \"C\" DESC";
  return sql;
}

// A table's four statements, by which bounds they take: [from][to]. The queries point into
// the texts, so it is built in place and never copied.
struct ByDate {
  template <class R>
  ByDate(std::string_view table, std::span<const Field<R>> columns) {
    for (int from = 0; from < 2; ++from) {
      for (int to = 0; to < 2; ++to) {
        names[from][to] = std::string(table) + "_by_date_" + std::to_string(from) +
                          std::to_string(to);
        texts[from][to] = byDate(table, columns, from != 0, to != 0);
        queries[from][to] = {names[from][to].c_str(), texts[from][to].c_str()};
      }
    }
  }
  ByDate(const ByDate&) = delete;
  ByDate& operator=(const ByDate&) = delete;

  const PgQuery& query(const HistoryDates& picks) const {
    return queries[picks.from.empty() ? 0 : 1][picks.to.empty() ? 0 : 1];
  }

  std::string names[2][2];
  std::string texts[2][2];
  PgQuery queries[2][2];
};

const ByDate kKLinesByDate("klines", kKLineColumns);
const ByDate kIndicatorsByDate("indicators", kIndicatorColumns);



// True when PostgreSQL can hold text as it is: UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF) without NUL. No stored text is anything else, so a lookup of other
// bytes finds nothing, as on SQLite, instead of failing on the engine's refusal.
bool storableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && validUtf8(text);
}

using Clock = std::chrono::steady_clock;

PgDeadline readDeadline() { return pgDeadline(pgOptions().readDeadline); }

template <class R>
StoreCall<StoreStatus> readList(const PgQuery& query, const PgParams& params,
                                std::span<const Field<R>> columns,
                                const OnRow<R>& onRow) {
  const PgResult result = co_await pgRead(query, params, readDeadline());
  if (!result) co_return pgStatusOf(result);
  R row;
  for (int i = 0; i < result.rows(); ++i) {
    if (readRow(PgRow{result.get(), i}, columns, row)) onRow(row);
  }
  co_return StoreStatus();
}

template <class R>
StoreCall<Lookup<R>> readOne(const PgQuery& query, std::string_view symbol,
                             std::span<const Field<R>> columns) {
  if (!storableText(symbol)) co_return Lookup<R>{};
  PgParams params;
  params.text(symbol);
  const PgResult result = co_await pgRead(query, params, readDeadline());
  if (!result) {
    if (result.failure() == PgFailure::Refused) co_return Lookup<R>{};
    co_return Lookup<R>{std::nullopt, pgStatusOf(result)};
  }
  R row;
  if (result.rows() == 0 || !readRow(PgRow{result.get(), 0}, columns, row)) co_return Lookup<R>{};
  co_return Lookup<R>{row, StoreStatus()};
}

template <class R>
StoreCall<StoreStatus> historyByDate(const ByDate& statements, std::string_view symbol,
                                     const HistoryDates& picks,
                                     std::span<const Field<R>> columns, const OnRow<R>& onRow) {
  if (!storableText(symbol)) co_return StoreStatus();
  PgParams params;
  params.text(symbol);
  params.integer(picks.days);
  if (!picks.from.empty()) params.text(picks.from);
  if (!picks.to.empty()) params.text(picks.to);
  co_return co_await readList(statements.query(picks), params, columns, onRow);
}

template <class R>
StoreCall<StoreStatus> historyOf(const PgQuery& query, std::string_view symbol,
                                 std::span<const Field<R>> columns,
                                 const OnRow<R>& onRow) {
  if (!storableText(symbol)) co_return StoreStatus();
  PgParams params;
  params.text(symbol);
  co_return co_await readList(query, params, columns, onRow);
}

// When a refresh must have its answers: its deadline, past which a statement still running is
// cancelled, and the later bound its COMMIT is waited for until.
struct RefreshLimits {
  Clock::time_point started;
  PgDeadline deadline;
  Clock::time_point commitBound;
};
RefreshLimits refreshLimits() {
  const PgOptions& options = pgOptions();
  const auto started = Clock::now();
  return {started, {started + options.writeDeadline, options.writeDeadline},
          started + std::max(options.writeDeadline, options.commitDeadline)};
}

// PostgreSQL ends a whole transaction at its first error, where SQLite ends only the failed
// step. The refresh first goes in one round trip, all its statements and one Sync; only
// when a step fails is it run again step by step, each under a savepoint, so that the failed
// step undoes only itself and the others are kept, as on SQLite. The values are the same, so
// the step that failed fails again, with the same text. It runs on what is left of the
// refresh's deadline, and of its wait for locks: a step the first try saw wait out
// lock_timeout fails again at once, rather than after as long again.
StoreCall<StoreStatus> refreshStepByStep(PgWriteLink& link,
                                         std::span<const PgStatement> steps,
                                         const PgStatement& notify, const RefreshLimits& limits) {
  static constexpr PgStatement kRollback{.command = "ROLLBACK"};
  static constexpr PgStatement kBegin{.command = "BEGIN"};
  static constexpr PgStatement kSavepoint{.command = "SAVEPOINT step"};
  static constexpr PgStatement kUndoStep{.command = "ROLLBACK TO SAVEPOINT step"};
  static constexpr PgStatement kCommit{.command = "COMMIT"};
  const PgDeadline deadline = limits.deadline;
  // 0 would be no limit at all.
  const auto lockLeft = std::max(std::chrono::milliseconds(1),
                                 std::chrono::ceil<std::chrono::milliseconds>(
                                     kPgLockTimeout - (Clock::now() - limits.started)));
  const std::string lockTimeout =
      "SET LOCAL lock_timeout = '" + std::to_string(lockLeft.count()) + "ms'";
  const PgStatement restart[] = {kRollback, kBegin, {.command = lockTimeout.c_str()}};
  std::vector<PgResult> begun = co_await link.run(restart, deadline);
  if (!begun[1]) co_return pgStatusOf(begun[1]);
  if (!begun[2]) co_return pgStatusOf(begun[2]);
  StoreStatus first;
  for (const PgStatement& step : steps) {
    const PgStatement batch[] = {kSavepoint, step};
    std::vector<PgResult> done = co_await link.run(batch, deadline);
    keepFirstFailure(first, pgStatusOf(done[0]));
    keepFirstFailure(first, pgStatusOf(done[1]));
    if (link.broken()) co_return first;
    if (!done[0] || !done[1]) (void)co_await link.run({&kUndoStep, 1}, deadline);
  }
  // A lost connection has ended the transaction with nothing stored: its text is the answer.
  if (!link.broken()) {
    // Stored whole after all (the first try met a passing conflict): the others hear of it.
    if (first.ok()) {
      std::vector<PgResult> told = co_await link.run({&notify, 1}, deadline);
      keepFirstFailure(first, pgStatusOf(told.front()));
    }
    std::vector<PgResult> committed =
        co_await link.run({&kCommit, 1}, deadline, limits.commitBound);
    // Unknown outranks a step's failure: the steps that succeeded may have been stored.
    if (const StoreStatus commit = pgStatusOf(committed.front());
        commit.failure() == StoreFailure::Unknown) {
      co_return commit;
    }
    keepFirstFailure(first, pgStatusOf(committed.front()));
  }
  co_return first;
}

// One transaction, as on SQLite: one disk sync per refresh, and readers see it whole. Each
// thread has its own write connection, so refreshes on different threads run side by side;
// two of one symbol still store one after the other, since the second's first statement
// that touches the symbol's rows waits for the first's locks until it commits. One whose
// connection the server had ended before it read any of it (a restart, idle_session_timeout,
// a terminated backend, unseen by the check before use) goes once more on a new one.
StoreCall<StoreStatus> refreshInOneTransaction(const Stock& quote,
                                               std::span<const PgStatement> steps) {
  const RefreshLimits limits = refreshLimits();
  const PgParams told = pgNotifyParams(quote);
  const PgStatement notify{.query = &kPgNotifyChange, .params = &told};
  std::vector<PgStatement> whole{{.command = "BEGIN"}};
  whole.insert(whole.end(), steps.begin(), steps.end());
  whole.push_back(notify);
  whole.push_back({.command = "COMMIT"});
  for (int tries = 0;; ++tries) {
    PgWriteLinkOrError taken = co_await pgTakeWriteLink(limits.deadline);
    if (!taken.link) co_return pgStatusOf(taken.error);
    PgWriteLink& link = taken.link;
    std::vector<PgResult> done = co_await link.run(whole, limits.deadline, limits.commitBound);
    if (link.endedBeforeAny() && tries == 0 && Clock::now() < limits.deadline.until) continue;
    StoreStatus first;
    for (const PgResult& r : done) {
      // A COMMIT whose answer never came says more than the failures filled in before it.
      if (!r && r.failure() == PgFailure::Unknown) co_return pgStatusOf(r);
      keepFirstFailure(first, pgStatusOf(r));
    }
    if (first.ok() || link.broken() || !done[0]) co_return first;
    co_return co_await refreshStepByStep(link, steps, notify, limits);
  }
}

}  // namespace

namespace pg_store {

StoreCall<StoreStatus> listStocks(const OnRow<Stock>& onRow) {
  co_return co_await readList<Stock>(kListStocks, {}, kStockFields, onRow);
}

StoreCall<StoreStatus> searchStocks(std::string_view term,
                                    const OnRow<Stock>& onRow) {
  if (!storableText(term)) co_return StoreStatus();
  const std::string pattern = likePatternContaining(term);
  PgParams params;
  params.text(pattern);
  co_return co_await readList<Stock>(kSearchStocks, params, kSearchColumns, onRow);
}

StoreCall<StoreStatus> listKLines(std::string_view symbol,
                                  const OnRow<KLineData>& onRow) {
  co_return co_await historyOf<KLineData>(kListKLines, symbol, kKLineColumns, onRow);
}

StoreCall<StoreStatus> listIndicators(std::string_view symbol,
                                      const OnRow<TechnicalIndicator>& onRow) {
  co_return co_await historyOf<TechnicalIndicator>(kListIndicators, symbol, kIndicatorColumns,
                                                   onRow);
}

StoreCall<StoreStatus> listKLinesByDate(std::string_view symbol, const HistoryDates& picks,
                                        const OnRow<KLineData>& onRow) {
  co_return co_await historyByDate<KLineData>(kKLinesByDate, symbol, picks, kKLineColumns, onRow);
}

StoreCall<StoreStatus> listIndicatorsByDate(std::string_view symbol, const HistoryDates& picks,
                                            const OnRow<TechnicalIndicator>& onRow) {
  co_return co_await historyByDate<TechnicalIndicator>(kIndicatorsByDate, symbol, picks,
                                                       kIndicatorColumns, onRow);
}

StoreCall<Lookup<Stock>> findStock(std::string_view symbol) {
  co_return co_await readOne<Stock>(kPgFindStock, symbol, kStockFields);
}

StoreCall<Lookup<Financials>> findFinancials(std::string_view symbol) {
  co_return co_await readOne<Financials>(kFindFinancials, symbol, kFinancialsFigures);
}

// The first statement waits for another refresh's lock on the stocks row (or on the new
// row's key).
StoreCall<StoreStatus> storeRefresh(const Stock& quote,
                                    std::span<const KLineData> candles,
                                    std::span<const TechnicalIndicator> indicators) {
  const PgParams stock = pgStockParams(quote);
  const PgParams klines = pgCandleParams(candles);
  const PgParams days = pgIndicatorParams(indicators);
  const PgStatement steps[] = {
      {.query = &kPgStoreStock, .params = &stock},
      {.query = &kPgInsertKLines, .params = &klines},
      {.query = &kPgInsertIndicators, .params = &days},
  };
  co_return co_await refreshInOneTransaction(quote, steps);
}

StoreCall<StoreStatus> storeMarketRefresh(const Stock& quote,
                                          std::span<const KLineData> candles,
                                          std::span<const TechnicalIndicator> indicators,
                                          const Financials& financials,
                                          std::string_view fromDate) {
  PgParams rowsFrom = pgSymbolParams(quote);
  rowsFrom.text(fromDate);
  const PgParams stock = pgStockParams(quote);
  const PgParams klines = pgCandleParams(candles);
  const PgParams days = pgIndicatorParams(indicators);
  const PgParams figures = pgFinancialsParams(financials);
  // The stocks row first: its lock holds another refresh of the symbol until this one
  // commits, and that one's deletes, each statement seeing what is committed when it starts,
  // then take this one's rows too. Deleting first, it would miss them and keep both.
  const PgStatement steps[] = {
      {.query = &kPgStoreStock, .params = &stock},
      {.query = &kPgDeleteKLines, .params = &rowsFrom},
      {.query = &kPgDeleteIndicators, .params = &rowsFrom},
      {.query = &kPgInsertKLines, .params = &klines},
      {.query = &kPgInsertIndicators, .params = &days},
      {.query = &kPgStoreFinancials, .params = &figures},
  };
  co_return co_await refreshInOneTransaction(quote, steps);
}

StoreCall<StoreStatus> pingStore(std::chrono::milliseconds limit) {
  const PgResult result = co_await pgRead(kPing, {}, pgDeadline(limit));
  co_return pgStatusOf(result);
}

}  // namespace pg_store

const StoreBackend kPostgresStore = {
    "postgres",
    /*blocksThreads=*/false,
    pg_store::listStocks,
    pg_store::searchStocks,
    pg_store::listKLines,
    pg_store::listIndicators,
    pg_store::listKLinesByDate,
    pg_store::listIndicatorsByDate,
    pg_store::findStock,
    pg_store::findFinancials,
    pg_store::storeRefresh,
    pg_store::storeMarketRefresh,
    pg_store::pingStore,
    startPgChangeListen,
};
