// A working directory and, on the PostgreSQL run, a database that a test's processes share
// (ServiceOptions::workDir and a DATABASE_URL of it), removed when the test ends, whichever way.
//
//   SharedDatabase shared("market");
//   ServiceOptions o;
//   shared.use(o);
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/service.h"

struct SharedDatabase {
  explicit SharedDatabase(const std::string& prefix = "shared")
      : database(prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made)) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("stock-" + prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) work = pattern;
    if (usingPostgres()) url = createRunDatabase(database);
  }
  ~SharedDatabase() {
    if (!work.empty()) std::filesystem::remove_all(work);
    if (usingPostgres()) dropRunDatabase(database);
  }
  SharedDatabase(const SharedDatabase&) = delete;
  SharedDatabase& operator=(const SharedDatabase&) = delete;

  // Puts o's process on this database.
  void use(ServiceOptions& o) const {
    o.workDir = work;
    if (usingPostgres()) o.environment.emplace_back("DATABASE_URL", url);
  }
  // For inspecting it from outside, as TestService::db() does.
  TestDb db() const { return {work / "stock.db", url}; }

  std::filesystem::path work;
  std::string database;
  std::string url;
  static inline int made = 0;
};
