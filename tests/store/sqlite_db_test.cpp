#include "store/sqlite_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "store/sqlite_row.h"
#include "store/sqlite_schema.h"
#include "tests/support/scratch_db.h"
#include "tests/support/sql.h"

namespace {

using DbFixture = ScratchDb;

TEST_F(DbFixture, TheSchemaScriptCanRunAgainWithoutChangingAnything) {
  write(stockRow("A", "n", "1"));
  EXPECT_TRUE(succeeded(createSqliteSchema()));
  SqliteStatement st = SqliteStatement::forReading("SELECT count(*) FROM stocks");
  ASSERT_TRUE(st);
  ASSERT_EQ(st.step(), SqliteStep::Row);
  std::int64_t n = 0;
  ASSERT_TRUE(readSqliteColumn(st.handle(), 0, n));
  EXPECT_EQ(n, 1);
}

TEST_F(DbFixture, ABadStatementIsEmptyAndSaysWhy) {
  SqliteStatement st = SqliteStatement::forReading("SELECT * FROM no_such_table");
  EXPECT_FALSE(st);
  EXPECT_EQ(st.error(), "no such table: no_such_table");
}

TEST_F(DbFixture, FailedRowsAreSkippedAndTheRestRead) {
  write(stockRow("GOOD1", "n", "10"));
  write(stockRow("BAD", "n", "'n/a'"));
  write(stockRow("GOOD2", "n", "20"));
  write("UPDATE stocks SET name = NULL WHERE symbol = 'GOOD2'");
  SqliteStatement st = SqliteStatement::forReading("SELECT * FROM stocks ORDER BY id");
  ASSERT_TRUE(st);
  Stock row;
  std::vector<std::string> read;
  const StoreStatus status = forEachSqliteRow(st, std::span<const Field<Stock>>(kStockFields), row,
                                              [&] { read.push_back(row.Symbol); });
  EXPECT_TRUE(succeeded(status));
  EXPECT_EQ(read, std::vector<std::string>{"GOOD1"});
}

TEST_F(DbFixture, AReusedStatementStartsCleanEachTime) {
  write(stockRow("A", "n", "1"));
  write(stockRow("B", "n", "2"));
  for (const char* symbol : {"A", "B", "C"}) {
    SCOPED_TRACE(symbol);
    SqliteStatement st =
        SqliteStatement::forReading("SELECT current_price FROM stocks WHERE symbol = ?");
    ASSERT_TRUE(st);
    st.bind(1, std::string_view(symbol));
    const SqliteStep step = st.step();
    EXPECT_EQ(step, *symbol == 'C' ? SqliteStep::Done : SqliteStep::Row);
  }
}

TEST_F(DbFixture, ReadersOnManyThreadsSeeEveryCommittedWrite) {
  std::atomic<bool> failed{false};
  std::atomic<int> done{0};
  // Each write a transaction that stays open a moment, as a refresh's inserts do. Readers
  // share the file only between commits (a commit holds it through every disk sync), so a
  // writer committing back to back with no work in between would lock them out on a slow
  // disk: the service's writer never does that.
  std::thread writer([&] {
    for (int i = 0; i < 200 && !failed; ++i) {
      SqliteWriteSession session;
      const std::string sql = stockRow(std::to_string(i), "n", "1");
      StoreStatus status = session.exec("BEGIN IMMEDIATE");
      if (status.ok()) status = session.exec(sql.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (status.ok()) status = session.exec("COMMIT");
      if (!status.ok()) {
        ADD_FAILURE() << "write " << i << ": " << status.text();
        failed = true;
      }
    }
    done = 1;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (done == 0) {
        SqliteStatement st = SqliteStatement::forReading("SELECT count(*) FROM stocks");
        std::int64_t n = -1;
        if (!st || st.step() != SqliteStep::Row || !readSqliteColumn(st.handle(), 0, n) || n < last) {
          failed = true;
          return;
        }
        last = n;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
}

// Without their indexes the history reads scan and sort the whole table: still right, but
// slower with every refresh.
TEST_F(DbFixture, HistoryReadsUseTheirIndexAndNeedNoSort) {
  const struct {
    const char* plan;
    const char* index;
  } cases[] = {
      {"EXPLAIN QUERY PLAN SELECT date, open, high, low, close, volume FROM klines "
       "WHERE symbol = ? ORDER BY date DESC LIMIT 100",
       "idx_klines_symbol_date"},
      {"EXPLAIN QUERY PLAN SELECT date, rsi, macd, macd_signal, ma5, ma10, ma20 "
       "FROM indicators WHERE symbol = ? ORDER BY date DESC LIMIT 100",
       "idx_indicators_symbol_date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    SqliteStatement st = SqliteStatement::forReading(c.plan);
    ASSERT_TRUE(st) << st.error();
    std::string plan;
    while (st.step() == SqliteStep::Row) {
      std::string detail;
      ASSERT_TRUE(readSqliteColumn(st.handle(), 3, detail));
      plan += detail + "\n";
    }
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST_F(DbFixture, ReopeningSwitchesEveryThreadToTheNewFile) {
  write(stockRow("OLD", "n", "1"));
  ASSERT_TRUE(succeeded(openSqlite((dir_ / "other.db").string())));
  ASSERT_TRUE(succeeded(createSqliteSchema()));
  SqliteStatement st = SqliteStatement::forReading("SELECT count(*) FROM stocks");
  ASSERT_TRUE(st);
  ASSERT_EQ(st.step(), SqliteStep::Row);
  std::int64_t n = -1;
  ASSERT_TRUE(readSqliteColumn(st.handle(), 0, n));
  EXPECT_EQ(n, 0);
}

std::int64_t countStocks() {
  SqliteStatement st = SqliteStatement::forReading("SELECT count(*) FROM stocks");
  std::int64_t n = -1;
  if (!st || st.step() != SqliteStep::Row || !readSqliteColumn(st.handle(), 0, n)) return -1;
  return n;
}

// Puts an empty file where the database is, as an operator swapping files would.
void replaceWithEmptyFile(const std::filesystem::path& db) {
  const auto fresh = db.parent_path() / "new.db";
  std::ofstream(fresh).close();
  std::filesystem::rename(fresh, db);
}

// Past the once-a-second look at the file: the store's own period, whose end nothing marks
// (a look that finds the file replaced moves the connections, and the tests check that
// this one has not, yet), so this is a time.
void waitForTheFileCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// A statement borrowed when the connections move to a new file stays usable (its thread
// keeps its connection until it gives the statement back), then that thread moves too.
TEST_F(DbFixture, AStatementHeldWhileTheFileIsReplacedStaysUsable) {
  setSqliteReopenHook(
      [](SqliteWriteSession& session) { ASSERT_TRUE(succeeded(createSqliteSchema(session))); });
  write(stockRow("A", "n", "1"));
  write(stockRow("B", "n", "2"));
  {
    SqliteStatement held = SqliteStatement::forReading("SELECT symbol FROM stocks ORDER BY symbol");
    ASSERT_TRUE(held);
    ASSERT_EQ(held.step(), SqliteStep::Row);
    replaceWithEmptyFile(db());
    waitForTheFileCheck();
    EXPECT_EQ(countStocks(), 2);  // the move happens, but not on this thread yet
    ASSERT_EQ(held.step(), SqliteStep::Row);
    std::string symbol;
    ASSERT_TRUE(readSqliteColumn(held.handle(), 0, symbol));
    EXPECT_EQ(symbol, "B");
    EXPECT_EQ(held.step(), SqliteStep::Done);
  }
  EXPECT_EQ(countStocks(), 0);  // the new file, with the schema made by the hook
  write(stockRow("C", "n", "3"));
  EXPECT_EQ(countStocks(), 1);
}

// A thread holding the write session reads without waiting for itself: the move to a
// replaced file waits for the session's end.
TEST_F(DbFixture, AReadInsideAWriteSessionNeitherWaitsNorMoves) {
  setSqliteReopenHook(
      [](SqliteWriteSession& session) { ASSERT_TRUE(succeeded(createSqliteSchema(session))); });
  write(stockRow("A", "n", "1"));
  ASSERT_EQ(countStocks(), 1);
  {
    SqliteWriteSession session;
    replaceWithEmptyFile(db());
    waitForTheFileCheck();
    EXPECT_EQ(countStocks(), 1);
  }
  EXPECT_EQ(countStocks(), 0);
}

}  // namespace
