// The change stream's listener under notifications it did not ask for: anyone who can connect
// may notify the change channel, as often and with what payload they like. Many notifications
// of one symbol reach the streams as one event with its newest row, junk payloads as nothing,
// and what they cost the listener is a statement per batch (counted by pg_stat_statements),
// not one per notification; a backlog past its bound is dropped with a resync. The service is
// stopped (SIGSTOP) while a test notifies, so that everything waits for the listener at once.
// Each test runs a throwaway cluster of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "tests/support/event_stream_client.h"
#include "tests/support/http_client.h"
#include "tests/support/pg_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

using namespace std::chrono_literals;

namespace {

class PgNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    PgClusterOptions options;
    options.settings = {"shared_preload_libraries = 'pg_stat_statements'"};
    auto made = createPgCluster(options);
    ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
    guard_ = std::make_unique<PgClusterGuard>(std::get<PgCluster>(made));
    ASSERT_EQ(startPgCluster(guard_->cluster()), std::nullopt);
    ASSERT_EQ(createPgDatabase(guard_->cluster(), "notify"), std::nullopt);
    url_ = pgConninfo(guard_->cluster(), "notify");
    ASSERT_EQ(pgExec(url_, "CREATE EXTENSION pg_stat_statements"), std::nullopt);
    ServiceOptions service;
    service.environment = {{"DATABASE_URL", url_}};
    svc_ = std::make_unique<TestService>(service);
    ASSERT_TRUE(svc_->start()) << svc_->log();
  }
  void TearDown() override {
    if (svc_) svc_->signal(SIGCONT);
  }

  // Statements that read stocks rows since the last reset: the listener's, and nothing else
  // here reads them (a refresh writes them).
  long stocksReads() {
    auto result = pgQuery(url_,
                          "SELECT COALESCE(sum(calls), 0) FROM pg_stat_statements WHERE query "
                          "LIKE 'SELECT%FROM stocks%' AND query NOT LIKE '%pg_stat_statements%'");
    if (auto* error = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << *error;
      return -1;
    }
    return std::stol(std::get<SqlRows>(result).at(0).at(0));
  }

  // Runs sql while the service is stopped, so that all it notifies waits at once.
  void notifyWhileStopped(const std::string& sql) {
    svc_->signal(SIGSTOP);
    EXPECT_EQ(pgExec(url_, sql), std::nullopt);
    svc_->signal(SIGCONT);
  }

  std::unique_ptr<PgClusterGuard> guard_;
  std::string url_;
  std::unique_ptr<TestService> svc_;
};

// One symbol committed a hundred times and 10,000 junk payloads (half the listener's bound, so
// that none is dropped however they arrive): the stream gets one event
// with the symbol's newest row, then the other symbol's change, then nothing until the next
// refresh; the reads are a statement per batch, where they were one per notification.
TEST_F(PgNotify, ManyNotificationsOfOneSymbolAreOneEventAndJunkCostsABatchShare) {
  Stream s(svc_->port());
  ASSERT_TRUE(s.readOpening());
  for (const char* symbol : {"AAPL", "MSFT"}) {
    ASSERT_EQ(httpGet(svc_->port(), std::string("/api/refresh/") + symbol).status, 200)
        << svc_->log();
  }
  ASSERT_TRUE(s.readEvents("stock", 2)) << s.got;
  ASSERT_EQ(pgExec(url_, "SELECT pg_stat_statements_reset()"), std::nullopt);

  // Each commit its own transaction: notifications of one transaction are merged by the server.
  notifyWhileStopped(
      "DO $$ BEGIN FOR i IN 1..100 LOOP "
      "UPDATE stocks SET current_price = 1000 + i WHERE symbol = 'AAPL'; "
      "PERFORM pg_notify('stock_changes', 'AAPL'); COMMIT; END LOOP; "
      "PERFORM pg_notify('stock_changes', 'junk' || g) FROM generate_series(1, 10000) g; "
      "COMMIT; "
      "UPDATE stocks SET current_price = 4321.5 WHERE symbol = 'MSFT'; "
      "PERFORM pg_notify('stock_changes', 'MSFT'); END $$");
  ASSERT_EQ(httpGet(svc_->port(), "/api/refresh/GOOG").status, 200) << svc_->log();
  ASSERT_TRUE(s.readUntil([](const auto& blocks) {
    return !blocks.empty() && symbolOf(blocks.back().data) == "GOOG";
  })) << s.got;

  std::vector<Block> events;
  for (const Block& b : s.blocks()) {
    if (!b.event.empty()) events.push_back(b);
  }
  ASSERT_EQ(events.size(), 5u) << s.got;
  EXPECT_EQ(symbolOf(events[2].data), "AAPL");
  EXPECT_NE(events[2].data.find("\"current_price\":1100"), std::string::npos) << events[2].data;
  EXPECT_EQ(symbolOf(events[3].data), "MSFT");
  EXPECT_NE(events[3].data.find("4321.5"), std::string::npos) << events[3].data;
  EXPECT_EQ(countEvents(s.blocks(), "resync"), 0u) << s.got;
  // 10,102 notifications: a few dozen statements of a few hundred symbols each.
  const long reads = stocksReads();
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, 100);
}

// 200,000 junk payloads at once are more than the listener keeps waiting: dropped, with a
// resync to every stream (whatever was among them reached no one), few statements, and the
// stream goes on with the next refresh.
TEST_F(PgNotify, ABacklogPastItsBoundIsDroppedWithAResyncAndTheStreamGoesOn) {
  Stream s(svc_->port());
  ASSERT_TRUE(s.readOpening());
  ASSERT_EQ(pgExec(url_, "SELECT pg_stat_statements_reset()"), std::nullopt);
  notifyWhileStopped(
      "SELECT pg_notify('stock_changes', 'junk' || g) FROM generate_series(1, 200000) g");
  ASSERT_TRUE(s.readEvents("resync", 1, 30s)) << s.got << svc_->log();
  ASSERT_EQ(httpGet(svc_->port(), "/api/refresh/AAPL").status, 200) << svc_->log();
  ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;
  EXPECT_EQ(symbolOf(s.blocks().back().data), "AAPL") << s.got;
  EXPECT_LE(countEvents(s.blocks(), "resync"), 2u) << s.got;
  EXPECT_LT(stocksReads(), 500);
  EXPECT_FALSE(s.closed);
}

}  // namespace
