// Direct access to a test's database file, as another program would have it: for putting
// rows in from outside and for checking what the service stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Runs a script; a failure fails the current test.
void execSql(const std::filesystem::path& db, const std::string& sql);

// Every row as texts (NULL as "NULL"); a failure fails the current test.
std::vector<std::vector<std::string>> querySql(const std::filesystem::path& db,
                                               const std::string& sql);

std::int64_t countRows(const std::filesystem::path& db, const std::string& table);

// An INSERT of one full stocks row, ending in ';'. price and changePercent are SQL literals
// (a text price as "'n/a'"); the other figures are fixed.
std::string stockRow(const std::string& symbol, const std::string& name, const std::string& price,
                     const std::string& changePercent = "0", const std::string& updateTime = "t");
