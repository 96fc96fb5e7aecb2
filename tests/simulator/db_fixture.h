// A fresh database file per test, opened as the process database, with the local time
// zone pinned to UTC and helpers to look at what was stored.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/schema.h"
#include "tests/simulator/scripted_sources.h"
#include "tests/support/sql.h"

class SimulatorDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "stock-sim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(openDB(db().string()), std::nullopt);
    ASSERT_EQ(initDB(), std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path db() const { return dir_ / "stock.db"; }
  std::int64_t count(const char* table) const { return countRows(db(), table); }
  std::vector<std::vector<std::string>> query(const std::string& sql) const {
    return querySql(db(), sql);
  }
  // Runs sql on the write connection, as the service's own statements would see it.
  static void write(const char* sql) {
    WriteSession session;
    ASSERT_EQ(session.exec(sql), std::nullopt) << sql;
  }

  ScopedTimeZone zone_{"UTC"};
  std::filesystem::path dir_;
};
