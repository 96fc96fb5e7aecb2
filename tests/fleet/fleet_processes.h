// Three service processes on one database, as the fleet behind the balancer runs them: the
// SQLite file in a shared scratch folder, or one PostgreSQL database of the run's cluster;
// both removed when it goes, also when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/service.h"
#include "tests/support/sql.h"

struct FleetProcesses {
  std::filesystem::path dir;
  std::string database;
  std::string databaseUrl;
  std::array<std::unique_ptr<TestService>, 3> procs;
  std::array<std::pair<int, int>, 3> ports;  // (port, admin port) each, for the balancer

  explicit FleetProcesses(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("stock-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    database = name + "_" + std::to_string(::getpid());
    databaseUrl = createRunDatabase(database);
  }
  ~FleetProcesses() {
    for (auto& p : procs) p.reset();
    dropRunDatabase(database);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  FleetProcesses(const FleetProcesses&) = delete;
  FleetProcesses& operator=(const FleetProcesses&) = delete;

  // Starts the three, each with an admin port and HAProxy's address exempt from the cap per
  // address; a failure of the test when one doesn't start.
  void start() {
    ASSERT_FALSE(dir.empty());
    for (std::size_t i = 0; i < procs.size(); ++i) {
      ServiceOptions o;
      o.workDir = dir;
      o.adminPort = true;
      o.environment.emplace_back("CONN_LIMIT_EXEMPT", "127.0.0.1");
      if (usingPostgres()) o.environment.emplace_back("DATABASE_URL", databaseUrl);
      procs[i] = std::make_unique<TestService>(o);
      ASSERT_TRUE(procs[i]->start()) << procs[i]->log();
      ports[i] = {procs[i]->port(), procs[i]->adminPort()};
    }
  }
  TestDb db() const { return TestDb(dir / "stock.db", databaseUrl); }
};
