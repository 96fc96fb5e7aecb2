// Many clients at once on a populated database: every answer complete and correct.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

// Records one listing and one search answer while the service is quiet, then has 48 threads
// request both at once and compares every body with those two byte for byte. The threads share
// only the read-only expected bodies and two atomic counters, which are checked after all of them
// have joined.
TEST(Concurrency, ManyClientsReadingAtOnceAllGetTheWholeAnswer) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  std::string rows = "BEGIN;";
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    // Minutes run from 10 to 59, always two digits; six rows share each one.
    const std::string minute = std::to_string(10 + i % 50);
    rows += stockRow("S" + n, "Company " + n, std::to_string(100 + i), "0.5",
                     "2026-12-20 10:" + minute + ":00");
  }
  execSql(svc.db(), rows + "COMMIT;");
  const std::string list = httpGet(svc.port(), "/api/stocks").body;
  const std::string search = httpGet(svc.port(), "/api/search?q=Company+2").body;
  // Without these floors, an empty or cut-off expected answer would match equally bad replies.
  ASSERT_GT(list.size(), 300u * 150);
  ASSERT_GT(search.size(), 1000u);

  constexpr int kClients = 48;
  constexpr int kRequests = 40;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection conn(svc.port());
      for (int i = 0; i < kRequests; ++i) {
        // Even clients start with the listing and odd ones with the search, so both kinds overlap.
        const bool listing = (c + i) % 2 == 0;
        const HttpReply r = conn.request("GET", listing ? "/api/stocks" : "/api/search?q=Company+2");
        if (r.status != 200 || r.body != (listing ? list : search)) ++wrong;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kRequests);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
