// The 100-day candle and indicator runs, stored in a real database file.
#include "simulator/history.h"

#include <gtest/gtest.h>

#include "store/queries.h"
#include "tests/simulator/scripted_sources.h"
#include "tests/support/run_now.h"
#include "tests/support/scratch_db.h"

namespace {

// Sets the symbol and the price, which the expected rows are worked out from; the other fields
// keep their defaults.
Stock stockAt(const char* symbol, double price) {
  Stock s;
  s.Symbol = symbol;
  s.CurrentPrice = price;
  return s;
}

double num(const std::string& text) { return std::stod(text); }

// One run stored as a refresh stores it, beside the stock's own row.
StoreStatus storeRun(const Stock& stock, std::span<const KLineData> candles,
                     std::span<const TechnicalIndicator> days) {
  return runNow(storeRefresh(stock, candles, days));
}
// Passes an empty indicator run, so that only candles are added beside the stock's row. The
// generated candles last until storeRun returns, and runNow has the finished status by then, so
// the span never outlives them.
StoreStatus storeKLineData(const Stock& stock) {
  return storeRun(stock, generateKLineData(stock), {});
}
StoreStatus storeIndicatorData(const Stock& stock) {
  return storeRun(stock, {}, generateIndicatorData(stock));
}

using HistoryTest = ScratchDb;

// The five scripted values repeat for each day, so one draw too many or too few would shift every
// later row. At price 250, open is (0.125 - 0.5) * 10 + 250 = 246.25, and high, low and close
// build on that open. These values are exact in binary, which is why plain equality works on
// doubles.
TEST_F(HistoryTest, KLinesTakeFiveDrawsPerDayInOrderBackFromToday) {
  ScriptedDraws draws = ScriptedDraws::uniforms({0.125, 0.25, 0.375, 0.625, 0.75});
  FixedClock clock(1704110400);  // 2024-01-01 12:00:00 UTC
  ASSERT_TRUE(succeeded(storeKLineData(stockAt("BRK/B", 250))));
  EXPECT_EQ(ScriptedDraws::log(), std::string(500, 'r'));
  const auto rows = query("SELECT symbol, date, open, high, low, close, volume FROM klines ORDER BY id");
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[1]);
    EXPECT_EQ(row[0], "BRK/B");
    EXPECT_EQ(num(row[2]), 246.25);   // (u1 - 0.5) * 10 + price
    EXPECT_EQ(num(row[3]), 247.5);    // u2 * 5 + open
    EXPECT_EQ(num(row[4]), 244.375);  // open - u3 * 5
    EXPECT_EQ(num(row[5]), 246.875);  // (u4 - 0.5) * 5 + open
    EXPECT_EQ(row[6], "750000");      // u5 * 1000000
  }
  EXPECT_EQ(rows[0][1], "2024-01-01");
  EXPECT_EQ(rows[1][1], "2023-12-31");
  // Row i lies i days before 1 January, so row 31 is 1 December and row 32 falls into November.
  EXPECT_EQ(rows[31][1], "2023-12-01");
  EXPECT_EQ(rows[32][1], "2023-11-30");
  EXPECT_EQ(rows[99][1], "2023-09-24");
  // Dates in year-month-day order with zero padding sort as text just as they do in time.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i][1], rows[i - 1][1]);
  // The query helper returns text, which hides how a value was stored, so the column types are
  // asked for separately.
  EXPECT_EQ(query("SELECT typeof(open), typeof(volume) FROM klines LIMIT 1"),
            (std::vector<std::vector<std::string>>{{"real", "integer"}}));
}

TEST_F(HistoryTest, IndicatorsTakeSixDrawsPerDayAndStampEachRowWhenWritten) {
  ScriptedDraws draws = ScriptedDraws::uniforms({0.125, 0.25, 0.375, 0.5, 0.625, 0.75});
  FixedClock clock(1704110400, /*tick=*/1);  // a second passes with every reading
  ASSERT_TRUE(succeeded(storeIndicatorData(stockAt("AAPL", 250))));
  EXPECT_EQ(ScriptedDraws::log(), std::string(600, 'r'));
  const auto rows = query(
      "SELECT symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time "
      "FROM indicators ORDER BY id");
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[1]);
    EXPECT_EQ(row[0], "AAPL");
    EXPECT_EQ(num(row[2]), 35);     // u1 * 40 + 30
    EXPECT_EQ(num(row[3]), -2.5);   // u2 * 10 - 5
    EXPECT_EQ(num(row[4]), -2.75);  // (u3 - 0.5) * 2 + macd
    EXPECT_EQ(num(row[5]), 250);    // (u4 - 0.5) * 5 + price
    EXPECT_EQ(num(row[6]), 251);    // (u5 - 0.5) * 8 + price
    EXPECT_EQ(num(row[7]), 253);    // (u6 - 0.5) * 12 + price
  }
  EXPECT_EQ(rows[0][1], "2024-01-01");
  EXPECT_EQ(rows[99][1], "2023-09-24");
  // The date is read first, then the update time, each row anew.
  EXPECT_EQ(rows[0][8], "2024-01-01 12:00:01");
  EXPECT_EQ(rows[1][8], "2024-01-01 12:00:03");
  // Each row reads the clock twice, so row i gets its update time 2i + 1 seconds after the start:
  // for row 99 that is 199 seconds, or 3 minutes 19. The date stays the same throughout, as the
  // run begins at noon.
  EXPECT_EQ(rows[99][8], "2024-01-01 12:03:19");
}

TEST_F(HistoryTest, RealDrawsStayAroundThePrice) {
  seedGenerators();
  ASSERT_TRUE(succeeded(storeKLineData(stockAt("AAPL", 250))));
  ASSERT_TRUE(succeeded(storeIndicatorData(stockAt("AAPL", 250))));
  // Counts the rows a condition picks out. The conditions below negate the allowed ranges, so "0"
  // means that no row was found outside them.
  const auto bad = [&](const char* where) {
    return query(std::string("SELECT count(*) FROM ") + where)[0][0];
  };
  EXPECT_EQ(bad("klines WHERE NOT (open >= 245 AND open < 255 AND high - open >= 0 AND "
                "high - open < 5 AND open - low >= 0 AND open - low < 5 AND "
                "close - open >= -2.5 AND close - open < 2.5 AND volume BETWEEN 0 AND 999999)"),
            "0");
  EXPECT_EQ(bad("indicators WHERE NOT (rsi >= 30 AND rsi < 70 AND macd >= -5 AND macd < 5 AND "
                "abs(macd_signal - macd) <= 1 AND abs(ma5 - 250) <= 2.5 AND "
                "abs(ma10 - 250) <= 4 AND abs(ma20 - 250) <= 6)"),
            "0");
  EXPECT_EQ(count("klines"), 100);
  EXPECT_EQ(count("indicators"), 100);
  EXPECT_EQ(query("SELECT count(DISTINCT date) FROM klines")[0][0], "100");
}

TEST_F(HistoryTest, AFailingInsertEndsItsRunAndKeepsTheRowsBefore) {
  const struct {
    const char* table;
    int drawsPerRow;
  } cases[] = {{"klines", 5}, {"indicators", 6}};
  // Only the 31st row fails: a run that went on after it would store the 69 later ones.
  FixedClock clock(1704110400);  // 2024-01-01, so the 31st row is dated 2023-12-02
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The row dated 2023-12-02 has index 30, so 30 rows go in before the trigger raises its error.
    const std::string trigger = std::string("CREATE TRIGGER fail_late BEFORE INSERT ON ") +
                                c.table +
                                " WHEN NEW.date = '2023-12-02' "
                                "BEGIN SELECT RAISE(ABORT, 'boom'); END";
    write(trigger);
    ScriptedDraws draws;
    const auto error = std::string_view(c.table) == "klines"
                           ? storeKLineData(stockAt("A", 300))
                           : storeIndicatorData(stockAt("A", 300));
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.text(), "boom");
    // The whole run is drawn before any of it is stored.
    EXPECT_EQ(ScriptedDraws::log().size(), std::size_t(kHistoryDays * c.drawsPerRow));
    // Frees the trigger's name for the second table.
    write("DROP TRIGGER fail_late");
  }
  // The rows before the failure are not rolled back. The indicator pass stores an empty candle
  // run, so this count is still that of the first pass.
  EXPECT_EQ(count("klines"), 30);
  EXPECT_EQ(count("indicators"), 30);
}

}  // namespace
