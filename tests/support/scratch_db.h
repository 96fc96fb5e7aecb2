// A fresh database file per test, opened as the process database with the schema in place,
// for tests that call the store, the handlers or the simulator directly (their binaries link
// the store). The local time zone is UTC, so stored dates are the same on every machine.
//
//   using RefreshTest = ScratchDb;
//   TEST_F(RefreshTest, ...) { write(stockRow("A", "a", "1")); EXPECT_EQ(count("stocks"), 1); }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/sqlite_db.h"
#include "store/sqlite_schema.h"
#include "tests/support/store_status.h"
#include "tests/support/sql.h"
#include "tests/support/time_zone.h"

class ScratchDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "stock-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(succeeded(openSqlite(db().string())));
    ASSERT_TRUE(succeeded(createSqliteSchema()));
  }
  void TearDown() override {
    setSqliteReopenHook(nullptr);  // a test may have set one
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path db() const { return dir_ / "stock.db"; }
  // Read from outside, on a connection of its own.
  std::int64_t count(const char* table) const { return countRows(db(), table); }
  std::vector<std::vector<std::string>> query(const std::string& sql) const {
    return querySql(db(), sql);
  }
  // Runs sql on the write connection, as the service's own statements would see it.
  static void write(const std::string& sql) {
    SqliteWriteSession session;
    ASSERT_TRUE(succeeded(session.exec(sql.c_str()))) << sql;
  }

  ScopedTimeZone zone_{"UTC"};
  std::filesystem::path dir_;
};
