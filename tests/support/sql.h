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
