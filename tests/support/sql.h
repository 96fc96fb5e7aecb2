// Direct access to a test's database, as another program would have it: for putting rows in
// from outside and for checking what the service stored, on whichever backend it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// A SQLite file, or a PostgreSQL database when conninfo is set (TestService::db()).
struct TestDb {
  TestDb(std::filesystem::path file_) : file(std::move(file_)) {}
  TestDb(std::filesystem::path file_, std::string conninfo_)
      : file(std::move(file_)), conninfo(std::move(conninfo_)) {}
  std::filesystem::path file;
  std::string conninfo;
};

// Runs a script; a failure fails the current test.
void execSql(const TestDb& db, const std::string& sql);

// Every row as texts (NULL as "NULL"); a failure fails the current test.
std::vector<std::vector<std::string>> querySql(const TestDb& db, const std::string& sql);

std::int64_t countRows(const TestDb& db, const std::string& table);

// An INSERT of one full stocks row, ending in ';'. price and changePercent are SQL literals
// (a text price as "'n/a'"); the other figures are fixed.
std::string stockRow(const std::string& symbol, const std::string& name, const std::string& price,
                     const std::string& changePercent = "0", const std::string& updateTime = "t");
