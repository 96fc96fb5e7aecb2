// bench-pg-floor CONNINFO SYMBOL COUNT: the floor under a refresh on PostgreSQL. Runs COUNT
// times, on one connection, the statements the backend runs for one refresh of SYMBOL, in one
// transaction and as many round trips: BEGIN, then a savepoint before each of the upsert into
// stocks, the 100 candles and the 100 indicator days (one unnest insert each, dated today
// back 99 days), then COMMIT. Statements are prepared once and values sent in binary with the
// backend's own encoder, so what is left out is the service: HTTP, the simulated rows, the
// writer's queue. Ten unmeasured runs first. Prints "median_ms p90_ms p99_ms count".
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "refresh_days.h"
#include "samples.h"
#include "store/pg.h"
#include "store/records.h"

namespace {

// The text of store/pg_queries.cpp, as the service prepares it.
constexpr const char* kStoreStock = R"sql(
WITH updated AS (
  UPDATE stocks SET current_price = $3::float8, change = $4::float8, change_percent = $5::float8,
    market_cap = $6::text, pe_ratio = $7::float8, roe = $8::float8, debt_ratio = $9::float8,
    update_time = $10::text
  WHERE symbol = $1::text RETURNING 1)
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio, roe, debt_ratio, update_time)
SELECT $1::text, $2::text, $3::float8, $4::float8, $5::float8, $6::text, $7::float8, $8::float8, $9::float8, $10::text
WHERE NOT EXISTS (SELECT 1 FROM updated)
ON CONFLICT (symbol) DO UPDATE SET
current_price = excluded.current_price,
change = excluded.change,
change_percent = excluded.change_percent,
market_cap = excluded.market_cap,
pe_ratio = excluded.pe_ratio,
roe = excluded.roe,
debt_ratio = excluded.debt_ratio,
update_time = excluded.update_time)sql";
constexpr const char* kInsertKLines = R"sql(
INSERT INTO klines (symbol, date, open, high, low, close, volume)
SELECT symbol, date, open, high, low, close, volume
FROM unnest($1::text[], $2::text[], $3::float8[], $4::float8[], $5::float8[], $6::float8[], $7::int8[])
WITH ORDINALITY AS r(symbol, date, open, high, low, close, volume, n) ORDER BY n)sql";
constexpr const char* kInsertIndicators = R"sql(
INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time)
SELECT symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time
FROM unnest($1::text[], $2::text[], $3::float8[], $4::float8[], $5::float8[], $6::float8[], $7::float8[], $8::float8[], $9::text[])
WITH ORDINALITY AS r(symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time, n) ORDER BY n)sql";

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

void run(PGconn* conn, const char* name, const PgParams& params) {
  const std::vector<const char*> values = params.pointers();
  const std::vector<int> lengths = params.lengths();
  const std::vector<int> formats(values.size(), 1);
  check(conn, PQexecPrepared(conn, name, params.count(), values.data(), lengths.data(),
                             formats.data(), 1), name);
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
  check(conn, PQprepare(conn, "store_stock", kStoreStock, 0, nullptr), "prepare");
  check(conn, PQprepare(conn, "insert_klines", kInsertKLines, 0, nullptr), "prepare");
  check(conn, PQprepare(conn, "insert_indicators", kInsertIndicators, 0, nullptr), "prepare");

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
    PgParams s;
    s.text(stock.Symbol);
    s.text(stock.Name);
    for (double v : {stock.CurrentPrice, stock.Change, stock.ChangePercent}) s.real(v);
    s.text(stock.MarketCap);
    for (double v : {stock.PERatio, stock.ROE, stock.DebtRatio}) s.real(v);
    s.text(stock.UpdateTime);
    PgParams k;
    const std::span<const KLineData> c(candles);
    k.array(c, &KLineData::Symbol), k.array(c, &KLineData::Date);
    for (auto m : {&KLineData::Open, &KLineData::High, &KLineData::Low, &KLineData::Close}) {
      k.array(c, m);
    }
    k.array(c, &KLineData::Volume);
    PgParams i;
    const std::span<const TechnicalIndicator> t(days);
    i.array(t, &TechnicalIndicator::Symbol), i.array(t, &TechnicalIndicator::Date);
    for (auto m : {&TechnicalIndicator::RSI, &TechnicalIndicator::MACD,
                   &TechnicalIndicator::MACDSignal, &TechnicalIndicator::MA5,
                   &TechnicalIndicator::MA10, &TechnicalIndicator::MA20}) {
      i.array(t, m);
    }
    i.array(t, &TechnicalIndicator::UpdateTime);

    exec(conn, "BEGIN");
    exec(conn, "SAVEPOINT step");
    run(conn, "store_stock", s);
    exec(conn, "SAVEPOINT step");
    run(conn, "insert_klines", k);
    exec(conn, "SAVEPOINT step");
    run(conn, "insert_indicators", i);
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
