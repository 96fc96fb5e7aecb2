// The history indexes on PostgreSQL: the service's own history queries, as the server planned
// and ran them (auto_explain writes each plan to the server's log), read index pages only,
// on a new database and on one made by the earlier schema, whose key-only indexes are gone
// after the start. A throwaway cluster of its own.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <variant>

#include "tests/support/http_client.h"
#include "tests/support/pg_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

namespace {

// The last plan in the server's log whose query text holds every one of the words.
std::string lastPlanOf(const std::string& log, std::initializer_list<std::string> words) {
  std::string found;
  for (std::size_t at = log.find("plan:"); at != std::string::npos;) {
    const std::size_t next = log.find("plan:", at + 5);
    const std::string plan = log.substr(at, next == std::string::npos ? next : next - at);
    bool all = true;
    for (const std::string& word : words) all = all && plan.find(word) != std::string::npos;
    if (all) found = plan;
    at = next;
  }
  return found;
}

std::string indexesOf(const std::string& conninfo, const std::string& table) {
  auto rows = pgQuery(conninfo, "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM "
                                "pg_indexes WHERE tablename = '" + table + "'");
  if (auto* error = std::get_if<std::string>(&rows)) return "error: " + *error;
  return std::get<SqlRows>(rows).at(0).at(0);
}

}  // namespace

TEST(PgIndexes, TheHistoryIsAnIndexOnlyScanOnANewDatabaseAndOneOfTheEarlierSchema) {
  PgClusterOptions options;
  options.settings = {"session_preload_libraries = 'auto_explain'",
                      "auto_explain.log_min_duration = 0", "auto_explain.log_analyze = on"};
  auto made = createPgCluster(options);
  ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
  PgClusterGuard guard(std::get<PgCluster>(made));
  ASSERT_EQ(startPgCluster(guard.cluster()), std::nullopt) << pgServerLog(guard.cluster());

  struct Case {
    const char* database;
    const char* earlier;  // run after a first start, to put the earlier schema's indexes back
  } cases[] = {
      {"fresh", nullptr},
      {"earlier",
       "DROP INDEX idx_klines_history, idx_indicators_history;"
       "CREATE INDEX idx_klines_symbol_date ON klines(symbol, date NULLS FIRST, id);"
       "CREATE INDEX idx_indicators_symbol_date ON indicators(symbol, date NULLS FIRST, id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    ASSERT_EQ(createPgDatabase(guard.cluster(), c.database), std::nullopt);
    const std::string url = pgConninfo(guard.cluster(), c.database);
    ServiceOptions on;
    on.environment = {{"DATABASE_URL", url}};
    if (c.earlier != nullptr) {
      TestService first(on);
      ASSERT_TRUE(first.start()) << first.log();
      first.kill();
      ASSERT_EQ(pgExec(url, c.earlier), std::nullopt);
    }
    TestService svc(on);
    ASSERT_TRUE(svc.start()) << svc.log();
    EXPECT_EQ(indexesOf(url, "klines"), "idx_klines_history klines_pkey");
    EXPECT_EQ(indexesOf(url, "indicators"), "idx_indicators_history indicators_pkey");

    for (int i = 0; i < 3; ++i) ASSERT_EQ(httpGet(svc.port(), "/api/refresh/IDX").status, 200);
    // Other symbols' rows, enough that no plan reads the whole table, then the vacuum that
    // autovacuum would make: it marks the pages all-visible.
    ASSERT_EQ(pgExec(url,
                     "INSERT INTO klines (symbol, date, open, high, low, close, volume) "
                     "SELECT 'S' || (r % 20), to_char(current_date - d, 'YYYY-MM-DD'), 1, 2, 0, "
                     "1, 10 FROM generate_series(0, 199) r, generate_series(0, 99) d;"
                     "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, "
                     "ma20, update_time) SELECT 'S' || (r % 20), to_char(current_date - d, "
                     "'YYYY-MM-DD'), 50, 0, 0, 1, 1, 1, '' FROM generate_series(0, 199) r, "
                     "generate_series(0, 99) d"),
              std::nullopt);
    // One statement alone: a script of several runs as one transaction, which VACUUM refuses.
    ASSERT_EQ(pgExec(url, "VACUUM (ANALYZE) klines, indicators"), std::nullopt);
    for (const char* target : {"/api/kline/IDX", "/api/indicators/IDX"}) {
      const HttpReply r = httpGet(svc.port(), target);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    const std::string log = pgServerLog(guard.cluster());
    const struct {
      const char* table;
      std::string plan;
      const char* scan;
    } histories[] = {
        {"klines", lastPlanOf(log, {"FROM klines", "LIMIT 100"}),
         "Index Only Scan Backward using idx_klines_history"},
        {"indicators", lastPlanOf(log, {"FROM indicators", "LIMIT 100"}),
         "Index Only Scan Backward using idx_indicators_history"},
    };
    for (const auto& h : histories) {
      SCOPED_TRACE(h.table);
      ASSERT_FALSE(h.plan.empty()) << "no plan of the history query in the server's log";
      EXPECT_NE(h.plan.find(h.scan), std::string::npos) << h.plan;
      EXPECT_NE(h.plan.find("Heap Fetches: 0"), std::string::npos) << h.plan;
      EXPECT_EQ(h.plan.find("Sort"), std::string::npos) << h.plan;
    }
  }
}
