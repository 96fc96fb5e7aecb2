// The SQLite refresh when its COMMIT fails: the engine leaves the transaction open, and the
// refresh must end it, or the write connection stays inside it and every later refresh fails
// to begin.
#include <gtest/gtest.h>

#include <vector>

#include "store/queries.h"
#include "tests/support/run_now.h"
#include "tests/support/scratch_db.h"

namespace {

Stock quoteOf(const char* symbol) {
  Stock s;
  s.Symbol = symbol;
  s.Name = symbol;
  s.CurrentPrice = 10;
  s.UpdateTime = "2024-01-01 12:00:00";
  return s;
}

// A deferred foreign key is checked at COMMIT only: storing the stock BAD adds a row that
// breaks one, so the refresh's every step succeeds and its COMMIT fails.
class FailedCommit : public ScratchDb {
 protected:
  void SetUp() override {
    ScratchDb::SetUp();
    write("PRAGMA foreign_keys = ON");
    write("CREATE TABLE owners (id INTEGER PRIMARY KEY)");
    write("CREATE TABLE owned "
          "(owner INTEGER REFERENCES owners(id) DEFERRABLE INITIALLY DEFERRED)");
    write("CREATE TRIGGER orphan AFTER INSERT ON stocks WHEN NEW.symbol = 'BAD' "
          "BEGIN INSERT INTO owned VALUES (1); END");
  }
};

TEST_F(FailedCommit, EndsTheTransactionSoTheNextRefreshStores) {
  const StoreStatus failed = runNow(storeRefresh(quoteOf("BAD"), {}, {}));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.text(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(SqliteWriteSession().inTransaction());
  EXPECT_EQ(count("stocks"), 0);

  KLineData candle;
  candle.Symbol = "GOOD";
  candle.Date = "2024-01-01";
  const std::vector<KLineData> candles{candle};
  ASSERT_TRUE(succeeded(runNow(storeRefresh(quoteOf("GOOD"), candles, {}))));
  EXPECT_EQ(query("SELECT symbol FROM stocks"),
            (std::vector<std::vector<std::string>>{{"GOOD"}}));
  EXPECT_EQ(count("klines"), 1);
}

}  // namespace
