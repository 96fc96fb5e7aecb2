// The same rows answer the same bytes on both backends: one service on SQLite and one on
// PostgreSQL, loaded with one fixture full of the places where the engines differ (ties,
// non-ASCII case, LIKE's wildcards and escapes, reals that a 4-byte type or a decimal text
// would change, 64-bit volumes), every read endpoint compared whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

// A -0 (cast from text: a -0.0 literal is a decimal, which has no -0), which SQLite answers
// as 0. Ids follow the insert order; ties in update time and price, and update times whose order
// differs between byte order and language rules ('b' > 'a' > 'B').
const char* const kFixture = R"sql(
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio, roe, debt_ratio, update_time) VALUES
 ('TIEB', 'Tie B', 100, 0.1, 1e-7, '$1B', 123456789.123, -0.0, 15, '2026-12-20 10:00:00'),
 ('TIEA', 'Tie A', 100, -0.1, -1e-7, '$1B', 0.30000000000000004, 0, 15, '2026-12-20 10:00:00'),
 ('AAPL', 'Apple Inc.', 192.5, 1.25, 0.65, '$2.9T', 30.1, 28.4, 52.6, '2026-12-20 09:00:00'),
 ('aapl', 'apple lower', 192.5, 0, 0, '', 1, 1, 1, '2026-12-20 09:00:00'),
 ('EDF', 'Électricité de France', 12.34, 0, 0, '€40B', 1, 1, 1, 'b'),
 ('edf', 'électricité locale', 11, 0, 0, '', 1, 1, 1, 'a'),
 ('ARZ', 'Ärzte AG', 50, 0, 0, '', 1, 1, 1, 'B'),
 ('arz', 'ärzte gmbh', 50, 0, 0, '', 1, 1, 1, 'B'),
 ('FWA', 'ＡＢＣ Ｃｏｒｐ', 7, 0, 0, '', 1, 1, 1, '2026-12-19 00:00:00'),
 ('fwa', 'ａｂｃ ｃｏｒｐ', 7, 0, 0, '', 1, 1, 1, '2026-12-19 00:00:00'),
 ('BSL', 'Back\slash Inc', 3, 0, 0, '', 1, 1, 1, '2026-12-18 00:00:00'),
 ('PCT', '100% Pure', 2, 0, 0, '', 1, 1, 1, '2026-12-18 00:00:00'),
 ('UND', 'Under_score Ltd', 1, 0, 0, '', 1, 1, 1, '2026-12-18 00:00:00');
INSERT INTO klines (symbol, date, open, high, low, close, volume) VALUES
 ('AAPL', '2026-12-18', 0.1, 1e-7, 123456789.123, CAST('-0' AS DOUBLE PRECISION), 2147483648),
 ('AAPL', '2026-12-19', 190, 191, 189, 190.5, 5000000000),
 ('AAPL', '2026-12-19', 190.25, 191.25, 189.25, 190.75, 9007199254740993),
 ('AAPL', '2026-12-20', 191, 192, 190, 191.5, 1),
 ('AAPL', '2026-12-20', 191.5, 192.5, 190.5, 192, 2),
 ('GHOST', '2026-12-20', 1, 2, 0.5, 1.5, 100),
 ('ODD', 'a', 1, 1, 1, 1, 1), ('ODD', 'Z', 2, 2, 2, 2, 2), ('ODD', 'é', 3, 3, 3, 3, 3), ('ODD', 'e', 4, 4, 4, 4, 4),
 ('NODATE', NULL, 1, 1, 1, 1, 1), ('NODATE', '2026-12-01', 2, 2, 2, 2, 2), ('NODATE', NULL, 3, 3, 3, 3, 3),
 ('AAPL', '2026-12-17', 189, 190, 188, 189.5, 7), ('AAPL', '2026-12-19', 190.5, 191.5, 189.5, 191, 8);
INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time) VALUES
 ('AAPL', '2026-12-19', 55.5, 0.1, 1e-7, 123456789.123, CAST('-0' AS DOUBLE PRECISION), 190, 'u1'),
 ('AAPL', '2026-12-19', 56.5, 0.2, 2e-7, 123456789.125, 0, 191, 'u2'),
 ('AAPL', '2026-12-20', 57.5, -0.3, -3e-7, 0.30000000000000004, 1, 192, 'u2'),
 ('GHOST', '2026-12-20', 50, 0, 0, 1, 1, 1, 'u1'),
 ('ODD', 'a', 1, 1, 1, 1, 1, 1, ''), ('ODD', 'Z', 2, 2, 2, 2, 2, 2, ''), ('ODD', 'é', 3, 3, 3, 3, 3, 3, ''),
 ('NODATE', NULL, 1, 1, 1, 1, 1, 1, ''), ('NODATE', '2026-12-01', 2, 2, 2, 2, 2, 2, ''),
 ('AAPL', '2026-12-20', 58.5, 0.4, 4e-7, 1, 2, 193, 'u3'), ('AAPL', '2026-12-17', 54.5, 0, 0, 1, 1, 189, 'u0');
INSERT INTO financials (symbol, revenue, profit, roe, debt_to_equity, update_time) VALUES
 ('AAPL', 383285000000, 96995000000, 0.1, 1e-7, '2026-12-20 09:00:00');
)sql";

// Every read target, with the status SQLite gives it, so two equally broken answers can't pass.
const struct {
  const char* target;
  int status;
} kTargets[] = {
    {"/api/stocks", 200},
    {"/api/search?q=apple", 200},
    {"/api/search?q=APPLE", 200},
    {"/api/search?q=aPpLe", 200},
    {"/api/search?q=tie", 200},
    {"/api/search?q=%C3%A9", 200},        // é
    {"/api/search?q=%C3%89", 200},        // É
    {"/api/search?q=%C3%A4", 200},        // ä
    {"/api/search?q=%C3%84", 200},        // Ä
    {"/api/search?q=%EF%BD%81", 200},     // full-width a
    {"/api/search?q=%EF%BC%A1", 200},     // full-width A
    {"/api/search?q=%5C", 200},           // backslash
    {"/api/search?q=%5Cs", 200},
    {"/api/search?q=%25", 200},           // %
    {"/api/search?q=0%25", 200},
    {"/api/search?q=_", 200},
    {"/api/search?q=r_s", 200},
    {"/api/search?q=nothing-like-it", 200},
    {"/api/search?q=", 400},
    {"/api/search", 400},
    {"/api/stock/AAPL", 200},
    {"/api/stock/aapl", 200},
    {"/api/stock/TIEA", 200},
    {"/api/stock/EDF", 200},
    {"/api/stock/GHOST", 404},
    {"/api/stock/NOPE", 404},
    {"/api/financials/AAPL", 200},
    {"/api/financials/aapl", 404},
    {"/api/financials/NOPE", 404},
    {"/api/kline/AAPL", 200},
    {"/api/kline/GHOST", 200},
    {"/api/kline/ODD", 200},
    {"/api/kline/aapl", 200},
    {"/api/kline/NOPE", 200},
    {"/api/indicators/AAPL", 200},
    {"/api/indicators/GHOST", 200},
    {"/api/indicators/ODD", 200},
    {"/api/indicators/NOPE", 200},
    {"/api/kline/NODATE", 200},
    {"/api/indicators/NODATE", 200},
    // By date: repeated dates (the newest row of each), ties of date, ranges that hold no rows,
    // dates at a range's edges, text that is no date, rows without a date.
    {"/api/kline/AAPL?days=1", 200},
    {"/api/kline/AAPL?days=2", 200},
    {"/api/kline/AAPL?days=1000", 200},
    {"/api/kline/AAPL?from=2026-12-19", 200},
    {"/api/kline/AAPL?to=2026-12-19", 200},
    {"/api/kline/AAPL?from=2026-12-18&to=2026-12-19", 200},
    {"/api/kline/AAPL?from=2026-12-19&to=2026-12-19", 200},
    {"/api/kline/AAPL?days=1&to=2026-12-19", 200},
    {"/api/kline/AAPL?days=2&from=2026-12-17&to=2026-12-20", 200},
    {"/api/kline/AAPL?from=2026-12-21", 200},
    {"/api/kline/AAPL?to=2026-12-16", 200},
    {"/api/kline/ODD?days=10", 200},
    {"/api/kline/ODD?from=2026-01-01", 200},
    {"/api/kline/NODATE?days=10", 200},
    {"/api/kline/NOPE?days=10", 200},
    {"/api/kline/AAPL?days=0", 400},
    {"/api/indicators/AAPL?days=1", 200},
    {"/api/indicators/AAPL?days=1000", 200},
    {"/api/indicators/AAPL?from=2026-12-19&to=2026-12-20", 200},
    {"/api/indicators/AAPL?to=2026-12-19", 200},
    {"/api/indicators/AAPL?from=2026-12-21", 200},
    {"/api/indicators/ODD?days=10", 200},
    {"/api/indicators/NODATE?days=10", 200},
    {"/api/indicators/AAPL?from=2026-02-30", 400},
};

// What a client sees of an answer, less the Date header.
std::string seen(const HttpReply& r) {
  std::string text = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) {
    if (name != "Date") text += name + ": " + value + "\n";
  }
  return text + "\n" + r.body;
}

// The parts of a list answer that don't depend on the simulator's draws: per row its keys in
// order and its id, symbol and date where it has them.
std::string shape(const HttpReply& r) {
  std::string text = std::to_string(r.status) + "\n";
  const auto value = parseJson(r.body);
  const auto* rows = value.if_array();
  if (rows == nullptr) return text + "not a list: " + r.body;
  for (const auto& row : *rows) {
    for (const auto& key : keysOf(row)) text += key + " ";
    for (const char* key : {"id", "symbol", "date"}) {
      if (const auto* field = row.as_object().if_contains(key)) {
        text += std::string(key) + "=" + boost::json::serialize(*field) + " ";
      }
    }
    text += "\n";
  }
  return text;
}

class SameAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* file = std::getenv("STOCK_TEST_PG_CLUSTER");
    ASSERT_NE(file, nullptr) << "runs on the PostgreSQL run only (ctest -L postgres)";
    cluster_ = readPgClusterFile(file);
    ASSERT_TRUE(cluster_) << "no cluster described in " << file;
    // A database whose default collation folds and orders by language rules: the backend
    // must ask for byte order and ASCII folding itself, as SQLite has them.
    database_ = "same_answers_" + std::to_string(::getpid());
    ASSERT_EQ(createPgDatabase(*cluster_, database_, {.owner = "", .icuLocale = "en-US"}), std::nullopt);
    const std::string conninfo = pgConninfo(*cluster_, database_);

    ServiceOptions onSqlite;
    onSqlite.environment = {{"DATABASE_URL", ""}};
    ServiceOptions onPostgres;
    onPostgres.environment = {{"DATABASE_URL", conninfo}};
    sqlite_.emplace(onSqlite);
    postgres_.emplace(onPostgres);
    ASSERT_TRUE(sqlite_->start()) << sqlite_->log();
    ASSERT_TRUE(postgres_->start()) << postgres_->log();
    execSql(sqlite_->dbPath(), kFixture);
    execSql(TestDb{{}, conninfo}, kFixture);
  }
  void TearDown() override {
    postgres_.reset();  // its connections closed before the drop
    sqlite_.reset();
    if (!database_.empty()) {
      EXPECT_EQ(dropPgDatabase(*cluster_, database_), std::nullopt);
    }
  }

  std::optional<PgCluster> cluster_;
  std::string database_;
  std::optional<TestService> sqlite_;
  std::optional<TestService> postgres_;
};

TEST_F(SameAnswers, EveryReadEndpointAnswersTheSameBytesForTheSameRows) {
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.target);
    const HttpReply lite = httpGet(sqlite_->port(), t.target);
    EXPECT_EQ(lite.status, t.status) << lite.body;
    EXPECT_EQ(seen(httpGet(postgres_->port(), t.target)), seen(lite));
  }
}

TEST_F(SameAnswers, RefreshesLeaveListsAndHistoriesOfTheSameShape) {
  // A new symbol first: its row takes the next id, its history the dates of the last 100 days.
  for (const char* symbol : {"NEWCO", "AAPL"}) {
    SCOPED_TRACE(symbol);
    const HttpReply lite = httpGet(sqlite_->port(), std::string("/api/refresh/") + symbol);
    ASSERT_EQ(lite.status, 200) << lite.body;
    const HttpReply pg = httpGet(postgres_->port(), std::string("/api/refresh/") + symbol);
    ASSERT_EQ(pg.status, 200) << pg.body;
    EXPECT_EQ(keysOf(parseJson(pg.body)), keysOf(parseJson(lite.body)));
    // The refreshed AAPL's history repeats the fixture's dates: the newer rows come first.
    for (const std::string route : {"/api/kline/", "/api/indicators/"}) {
      SCOPED_TRACE(route);
      EXPECT_EQ(shape(httpGet(postgres_->port(), route + symbol)),
                shape(httpGet(sqlite_->port(), route + symbol)));
    }
    if (std::string(symbol) == "NEWCO") {
      // Before AAPL's refresh, whose update time might tie with NEWCO's on one backend only.
      EXPECT_EQ(shape(httpGet(postgres_->port(), "/api/stocks")),
                shape(httpGet(sqlite_->port(), "/api/stocks")));
    }
  }
  // The refresh kept the row's id and its keys.
  const auto lite = parseJson(httpGet(sqlite_->port(), "/api/stock/AAPL").body);
  const auto pg = parseJson(httpGet(postgres_->port(), "/api/stock/AAPL").body);
  EXPECT_EQ(lite.at("id"), 3);
  EXPECT_EQ(pg.at("id"), 3);
  EXPECT_EQ(keysOf(pg), keysOf(lite));
}

}  // namespace
