#include "store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "store/row.h"
#include "store/schema.h"

namespace {

namespace fs = std::filesystem;

// A fresh database file per test, opened as the process database.
class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "stock-db-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ASSERT_EQ(openDB((dir_ / "stock.db").string()), std::nullopt);
    ASSERT_EQ(initDB(), std::nullopt);
  }
  void TearDown() override {
    setReopenHook(nullptr);
    fs::remove_all(dir_);
  }

  static std::string stockInsert(const std::string& symbol, const char* price) {
    return "INSERT INTO stocks (symbol, name, current_price, change, change_percent, "
           "market_cap, pe_ratio, roe, debt_ratio, update_time) VALUES ('" +
           symbol + "', 'n', " + price + ", 0, 0, '$1B', 0, 0, 0, 't')";
  }
  static void insertStock(const char* symbol, const char* price) {
    WriteSession session;
    ASSERT_EQ(session.exec(stockInsert(symbol, price).c_str()), std::nullopt);
  }

  static std::int64_t countStocks() {
    Statement st = Statement::forReading("SELECT count(*) FROM stocks");
    std::int64_t n = -1;
    if (!st || st.step() != Step::Row || !readColumn(st.handle(), 0, n)) return -1;
    return n;
  }

  // Puts an empty file where the database is, as an operator swapping files would.
  void replaceWithEmptyFile() {
    std::ofstream(dir_ / "new.db").close();
    fs::rename(dir_ / "new.db", dir_ / "stock.db");
  }

  fs::path dir_;
};

// Past the once-a-second look at the file.
void waitForTheFileCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TEST_F(DbFixture, TheSchemaScriptCanRunAgainWithoutChangingAnything) {
  insertStock("A", "1");
  EXPECT_EQ(initDB(), std::nullopt);
  Statement st = Statement::forReading("SELECT count(*) FROM stocks");
  ASSERT_TRUE(st);
  ASSERT_EQ(st.step(), Step::Row);
  std::int64_t n = 0;
  ASSERT_TRUE(readColumn(st.handle(), 0, n));
  EXPECT_EQ(n, 1);
}

TEST_F(DbFixture, ABadStatementIsEmptyAndSaysWhy) {
  Statement st = Statement::forReading("SELECT * FROM no_such_table");
  EXPECT_FALSE(st);
  EXPECT_EQ(st.error(), "no such table: no_such_table");
}

TEST_F(DbFixture, FailedRowsAreSkippedAndTheRestRead) {
  insertStock("GOOD1", "10");
  insertStock("BAD", "'n/a'");
  insertStock("GOOD2", "20");
  {
    WriteSession session;
    ASSERT_EQ(session.exec("UPDATE stocks SET name = NULL WHERE symbol = 'GOOD2'"), std::nullopt);
  }
  Statement st = Statement::forReading("SELECT * FROM stocks ORDER BY id");
  ASSERT_TRUE(st);
  Stock row;
  std::vector<std::string> read;
  auto error = forEachRow(st, std::span<const Field<Stock>>(kStockFields), row,
                          [&] { read.push_back(row.Symbol); });
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(read, std::vector<std::string>{"GOOD1"});
}

TEST_F(DbFixture, AReusedStatementStartsCleanEachTime) {
  insertStock("A", "1");
  insertStock("B", "2");
  for (const char* symbol : {"A", "B", "C"}) {
    SCOPED_TRACE(symbol);
    Statement st = Statement::forReading("SELECT current_price FROM stocks WHERE symbol = ?");
    ASSERT_TRUE(st);
    st.bind(1, std::string_view(symbol));
    const Step step = st.step();
    EXPECT_EQ(step, *symbol == 'C' ? Step::Done : Step::Row);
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
      WriteSession session;
      const std::string sql = stockInsert(std::to_string(i), "1");
      std::optional<std::string> error = session.exec("BEGIN IMMEDIATE");
      if (!error) error = session.exec(sql.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!error) error = session.exec("COMMIT");
      if (error) {
        ADD_FAILURE() << "write " << i << ": " << *error;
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
        Statement st = Statement::forReading("SELECT count(*) FROM stocks");
        std::int64_t n = -1;
        if (!st || st.step() != Step::Row || !readColumn(st.handle(), 0, n) || n < last) {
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
    Statement st = Statement::forReading(c.plan);
    ASSERT_TRUE(st) << st.error();
    std::string plan;
    while (st.step() == Step::Row) {
      std::string detail;
      ASSERT_TRUE(readColumn(st.handle(), 3, detail));
      plan += detail + "\n";
    }
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST_F(DbFixture, ReopeningSwitchesEveryThreadToTheNewFile) {
  insertStock("OLD", "1");
  ASSERT_EQ(openDB((dir_ / "other.db").string()), std::nullopt);
  ASSERT_EQ(initDB(), std::nullopt);
  Statement st = Statement::forReading("SELECT count(*) FROM stocks");
  ASSERT_TRUE(st);
  ASSERT_EQ(st.step(), Step::Row);
  std::int64_t n = -1;
  ASSERT_TRUE(readColumn(st.handle(), 0, n));
  EXPECT_EQ(n, 0);
}

// A statement borrowed when the connections move to a new file stays usable (its thread
// keeps its connection until it gives the statement back), then that thread moves too.
TEST_F(DbFixture, AStatementHeldWhileTheFileIsReplacedStaysUsable) {
  setReopenHook([](WriteSession& session) { ASSERT_EQ(createSchema(session), std::nullopt); });
  insertStock("A", "1");
  insertStock("B", "2");
  {
    Statement held = Statement::forReading("SELECT symbol FROM stocks ORDER BY symbol");
    ASSERT_TRUE(held);
    ASSERT_EQ(held.step(), Step::Row);
    replaceWithEmptyFile();
    waitForTheFileCheck();
    EXPECT_EQ(countStocks(), 2);  // the move happens, but not on this thread yet
    ASSERT_EQ(held.step(), Step::Row);
    std::string symbol;
    ASSERT_TRUE(readColumn(held.handle(), 0, symbol));
    EXPECT_EQ(symbol, "B");
    EXPECT_EQ(held.step(), Step::Done);
  }
  EXPECT_EQ(countStocks(), 0);  // the new file, with the schema made by the hook
  insertStock("C", "3");
  EXPECT_EQ(countStocks(), 1);
}

// A thread holding the write session reads without waiting for itself: the move to a
// replaced file waits for the session's end.
TEST_F(DbFixture, AReadInsideAWriteSessionNeitherWaitsNorMoves) {
  setReopenHook([](WriteSession& session) { ASSERT_EQ(createSchema(session), std::nullopt); });
  insertStock("A", "1");
  ASSERT_EQ(countStocks(), 1);
  {
    WriteSession session;
    replaceWithEmptyFile();
    waitForTheFileCheck();
    EXPECT_EQ(countStocks(), 1);
  }
  EXPECT_EQ(countStocks(), 0);
}

}  // namespace
