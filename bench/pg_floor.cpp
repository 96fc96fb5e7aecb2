// bench-pg-floor CONNINFO SYMBOL COUNT: the floor under a refresh on PostgreSQL. Runs COUNT
// times, on one connection, the statements the backend runs for one refresh of SYMBOL, in one
// transaction and as many round trips: BEGIN, then a savepoint before each of the upsert into
// stocks, the 100 candles and the 100 indicator days (one unnest insert each, dated today
// back 99 days), then COMMIT. The backend's own statements, prepared once, and its own
// values in binary, so what is left out is the service: HTTP, the simulated rows, the
// writer's queue. Ten unmeasured runs first. Prints "median_ms p90_ms p99_ms count".
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "refresh_days.h"
#include "samples.h"
#include "store/pg.h"
#include "store/pg_refresh.h"
#include "store/records.h"

namespace {

[[noreturn]] void fail(PGconn* conn, const char* what) {
  std::fprintf(stderr, "%s: %s", what, PQerrorMessage(conn));
  std::exit(1);
}

void check(PGconn* conn, PGresult* result, const char* what) {
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(conn, what);
}

void exec(PGconn* conn, const char* sql) { check(conn, PQexec(conn, sql), sql); }

void prepare(PGconn* conn, const PgQuery& query) {
  check(conn, PQprepare(conn, query.name, query.sql, 0, nullptr), "prepare");
}

void run(PGconn* conn, const PgQuery& query, const PgParams& params) {
  const std::vector<const char*> values = params.pointers();
  const std::vector<int> lengths = params.lengths();
  const std::vector<int> formats(values.size(), 1);
  check(conn, PQexecPrepared(conn, query.name, params.count(), values.data(), lengths.data(),
                             formats.data(), 1), query.name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CONNINFO SYMBOL COUNT\n", argv[0]);
    return 2;
  }
  const std::string symbol = argv[2];
  const int count = std::atoi(argv[3]);
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) fail(conn, "connect");
  for (const PgQuery* query :
       {&kPgStoreStock, &kPgInsertKLines, &kPgInsertIndicators, &kPgNotifyChange}) {
    prepare(conn, *query);
  }

  const std::vector<std::string> dates = lastDays(100);
  const std::string now = "2026-12-20 10:00:00";
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> u(0, 1);
  Stock stock{0, symbol, "Apple Inc.", 0, 0, 0, "1.23T", 0, 0, 0, now};
  std::vector<KLineData> candles(dates.size());
  std::vector<TechnicalIndicator> days(dates.size());

  using Clock = std::chrono::steady_clock;
  std::vector<double> millis;
  constexpr int kWarmup = 10;  // unmeasured, as the service's first refreshes are
  for (int n = 0; n < kWarmup + count; ++n) {
    // The rows are made before the clock starts, as the service makes them before its
    // transaction; their encoding is timed, as it is in the service.
    const double price = 100 + n % 500;
    stock.CurrentPrice = price;
    stock.Change = u(random), stock.ChangePercent = u(random);
    stock.PERatio = u(random), stock.ROE = u(random), stock.DebtRatio = u(random);
    for (std::size_t d = 0; d < dates.size(); ++d) {
      candles[d] = {symbol, dates[d], price + u(random), price + u(random), price + u(random),
                    price + u(random), static_cast<std::int64_t>(u(random) * 1000000)};
      days[d] = {0, symbol, dates[d], price + u(random), price + u(random), price + u(random),
                 price + u(random), price + u(random), price + u(random), now};
    }
    const auto t0 = Clock::now();
    const PgParams s = pgStockParams(stock);
    const PgParams k = pgCandleParams(candles);
    const PgParams i = pgIndicatorParams(days);

    exec(conn, "BEGIN");
    exec(conn, "SAVEPOINT step");
    run(conn, kPgStoreStock, s);
    exec(conn, "SAVEPOINT step");
    run(conn, kPgInsertKLines, k);
    exec(conn, "SAVEPOINT step");
    run(conn, kPgInsertIndicators, i);
    run(conn, kPgNotifyChange, pgNotifyParams(stock));
    exec(conn, "COMMIT");
    if (n >= kWarmup) {
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  PQfinish(conn);
  std::sort(millis.begin(), millis.end());
  std::printf("%.3f %.3f %.3f %zu\n", quantile(millis, 0.5), quantile(millis, 0.9),
              quantile(millis, 0.99), millis.size());
  return 0;
}
