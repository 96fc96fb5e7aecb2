// What the reliability tests check of a refresh's answer and of the database file the service
// left: its integrity and, per symbol, the rows of the refreshes it answered; and large lists
// for them to ask for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/sql.h"

// Fills the stocks table with count rows PREFIX1, PREFIX2, ... straight through SQL: a list
// answer of about 230 bytes a row, made in a moment.
void seedManyStocks(const TestDb& db, const std::string& prefix, int count);

// "ok", or how many problems the engine's integrity check found.
std::string integrity(const std::filesystem::path& db);

struct SymbolRows {
  std::int64_t stocks = 0;
  std::int64_t klines = 0;
  std::int64_t indicators = 0;
};

std::map<std::string, SymbolRows> rowsBySymbol(const std::filesystem::path& db);

// Every symbol's rows are exactly what its answered refreshes stored: 100 candles and 100
// indicator days for each 200, nothing for a failed one. ok counts the answered refreshes
// per symbol; unchecked symbols are left out. Failures fail the current test.
void expectExactlyTheAnsweredRefreshes(const std::filesystem::path& db,
                                       const std::map<std::string, int>& ok,
                                       const std::set<std::string>& unchecked = {});

// The answer of a refresh of symbol that stored it.
bool isSuccess(const HttpReply& r, const std::string& symbol);
