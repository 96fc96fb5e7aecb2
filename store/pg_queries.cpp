// The PostgreSQL text of each named query, on the connections of store/pg.h. Where the
// engines differ, the SQL here answers as the SQLite text does: text compared and sorted
// byte by byte (the "C" collation), NULLs last in a descending order as SQLite puts them,
// ties in the order SQLite's scan leaves them, and the search folding ASCII letters only with
// no escape character.
#include <span>

#include "store/backend.h"
#include "store/query_columns.h"
#include "store/pg.h"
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
constexpr PgQuery kFindStock = {
    "find_stock", R"sql(SELECT * FROM stocks WHERE symbol COLLATE "C" = $1::text LIMIT 1)sql"};
constexpr PgQuery kFindFinancials = {
    "find_financials",
    R"sql(SELECT revenue, profit, roe, debt_to_equity FROM financials
WHERE symbol COLLATE "C" = $1::text LIMIT 1)sql"};
constexpr PgQuery kPing = {"ping", "SELECT 1 FROM stocks LIMIT 1"};



// True when PostgreSQL can hold text as it is: UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF) without NUL. No stored text is anything else, so a lookup of other
// bytes finds nothing, as on SQLite, instead of failing on the engine's refusal.
bool storableText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
        (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

template <class R>
std::optional<std::string> readList(const PgQuery& query, const PgParams& params,
                                    std::span<const Field<R>> columns, const OnRow<R>& onRow) {
  const PgResult result = pgRead(query, params);
  if (!result) return result.error();
  R row;
  for (int i = 0; i < result.rows(); ++i) {
    if (readRow(PgRow{result.get(), i}, columns, row)) onRow(row);
  }
  return std::nullopt;
}

template <class R>
std::optional<R> readOne(const PgQuery& query, std::string_view symbol,
                         std::span<const Field<R>> columns) {
  if (!storableText(symbol)) return std::nullopt;
  PgParams params;
  params.text(symbol);
  const PgResult result = pgRead(query, params);
  R row;
  if (!result || result.rows() == 0 || !readRow(PgRow{result.get(), 0}, columns, row)) {
    return std::nullopt;
  }
  return row;
}

std::optional<std::string> historyOf(const PgQuery& query, std::string_view symbol, auto columns,
                                     const auto& onRow) {
  if (!storableText(symbol)) return std::nullopt;
  PgParams params;
  params.text(symbol);
  return readList(query, params, columns, onRow);
}


// One transaction, as on SQLite: one disk sync per refresh, and readers see it whole. A
// connection that broke since its last use (the server restarted, a standby promoted) is
// known only once it fails; nothing is written yet, so the begin is tried once more on a new
// one.
std::optional<std::string> beginOnLiveConnection(PgWriteSession& session) {
  std::optional<std::string> error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if ((error = session.connect())) return error;
    if (!(error = session.exec("BEGIN")) || !session.broken()) return error;
  }
  return error;
}

// PostgreSQL ends a whole transaction at its first error, where SQLite ends only the failed
// statement; under a savepoint a failed step undoes only itself and the others go on.
std::optional<std::string> runStep(PgWriteSession& session, const PgQuery& query,
                                   const PgParams& params) {
  if (auto error = session.exec("SAVEPOINT step")) return error;
  PgResult result = session.run(query, params);
  if (result) return std::nullopt;
  (void)session.exec("ROLLBACK TO SAVEPOINT step");  // fails only with the connection gone
  return result.error();
}

}  // namespace

namespace pg_store {

std::optional<std::string> listStocks(const OnRow<Stock>& onRow) {
  return readList<Stock>(kListStocks, {}, kStockFields, onRow);
}

std::optional<std::string> searchStocks(std::string_view term, const OnRow<Stock>& onRow) {
  if (!storableText(term)) return std::nullopt;
  const std::string pattern = containsPattern(term);
  PgParams params;
  params.text(pattern);
  return readList<Stock>(kSearchStocks, params, kSearchColumns, onRow);
}

std::optional<std::string> listKLines(std::string_view symbol, const OnRow<KLineData>& onRow) {
  return historyOf(kListKLines, symbol, kKLineColumns, onRow);
}

std::optional<std::string> listIndicators(std::string_view symbol,
                                          const OnRow<TechnicalIndicator>& onRow) {
  return historyOf(kListIndicators, symbol, kIndicatorColumns, onRow);
}

std::optional<Stock> findStock(std::string_view symbol) {
  return readOne<Stock>(kFindStock, symbol, kStockFields);
}

std::optional<Financials> findFinancials(std::string_view symbol) {
  return readOne<Financials>(kFindFinancials, symbol, kFinancialsFigures);
}

std::optional<std::string> storeRefresh(const Stock& quote, std::span<const KLineData> candles,
                                        std::span<const TechnicalIndicator> indicators) {
  FirstError first;
  auto note = [&](std::optional<std::string> error) { first.note(std::move(error)); };
  PgWriteSession session;
  if (auto error = beginOnLiveConnection(session)) return error;
  note(runStep(session, kStoreStock, stockParams(quote)));
  note(runStep(session, kInsertKLines, candleParams(candles)));
  note(runStep(session, kInsertIndicators, indicatorParams(indicators)));
  // A lost connection has ended the transaction with nothing stored: its text is the answer.
  if (!session.broken()) note(session.exec("COMMIT"));
  return first.text;
}

std::optional<std::string> pingStore() {
  const PgResult result = pgRead(kPing);
  if (!result) return result.error();
  return std::nullopt;
}

}  // namespace pg_store

const StoreBackend kPostgresStore = {
    "postgres",
    pg_store::listStocks,
    pg_store::searchStocks,
    pg_store::listKLines,
    pg_store::listIndicators,
    pg_store::findStock,
    pg_store::findFinancials,
    pg_store::storeRefresh,
    pg_store::pingStore,
};
