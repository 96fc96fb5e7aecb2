// A thousand clients ask for a large list and never read it. What the service holds for them
// stays within its answer budget (the rest are told 503 and when to come back), the holders
// are dropped once they fall below the minimum send rate, and the memory goes back after.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/reliability/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 1000;
constexpr long kBudgetKiB = 256 * 1024;  // the service's answer budget

// The status of the first answer waiting on a connection, without taking it; 0 for none yet.
int peekStatus(int fd) {
  char head[12];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof head)) return 0;
  return std::atoi(std::string(head + 9, 3).c_str());
}

TEST(SlowReaders, AThousandClientsNotReadingALargeListStayWithinTheAnswerBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Several times slower there, the service makes the thousand answers of 1.6 MB over
  // minutes on a small machine, the kernel's buffers take them off its hands meanwhile, and
  // the budget never fills while the test looks; resident sizes mean nothing there either.
  GTEST_SKIP() << "timing- and memory-bound: run in the plain build";
#endif
  if (!raiseOpenFileLimit(2 * kClients + 200)) GTEST_SKIP() << "needs more file descriptors";
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  execSql(svc.db(), R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7000)
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio,
                    roe, debt_ratio, update_time)
SELECT 'SLOW' || i, 'A company whose name is long enough ' || i, 100.25 + i, -1.5, 0.75, '$417B',
       21.5, 15.25, 48.5, '2026-12-20 10:00:00' FROM n;
)sql");
  const HttpReply list = httpGet(svc.port(), "/api/stocks");
  ASSERT_EQ(list.status, 200);
  ASSERT_GT(list.body.size(), 1'400'000u);
  const long baseline = residentKiB(svc.pid());

  // Each asks once, with a receive window too small for the kernel to take the answer off
  // the service's hands.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(svc.port(), 4096));
    ASSERT_GE(clients.back()->fd(), 0);
    ASSERT_TRUE(clients.back()->send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every client gets its answer's head, or 503 once the budget is full; how soon depends
  // on the machine (a 2-core one makes the lists slowly).
  int answering = 0;
  int refused = 0;
  for (const auto giveUp = Clock::now() + 25s; Clock::now() < giveUp;) {
    answering = refused = 0;
    for (const auto& c : clients) {
      const int status = peekStatus(c->fd());
      answering += status == 200;
      refused += status == 503;
    }
    if (answering + refused == kClients) break;
    std::this_thread::sleep_for(200ms);
  }
  // While the holders hold, a new request waits, then is told to come back.
  const HttpReply busy = httpGet(svc.port(), "/api/search?q=nothing");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "服务器繁忙，请稍后重试\n");
  EXPECT_EQ(busy.header("Retry-After"), "1");

  const long peak = peakResidentKiB(svc.pid());
  std::cout << "slow readers: " << answering << " being answered, " << refused
            << " told 503; resident " << baseline / 1024 << " MiB before, at most " << peak / 1024
            << " MiB while held (budget " << kBudgetKiB / 1024 << " MiB, "
            << kClients * list.body.size() / (1 << 20) << " MiB asked for)\n";
  EXPECT_GT(answering, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(answering + refused, kClients);
  EXPECT_LT(peak, kBudgetKiB);

  // None of the holders takes anything, so each is dropped at the end of its first window;
  // their memory is given back.
  const auto giveUp = Clock::now() + 60s;
  const auto dropped = [&] { return residentKiB(svc.pid()) <= baseline + 32 * 1024; };
  while (!dropped() && Clock::now() < giveUp) std::this_thread::sleep_for(500ms);
  std::cout << "slow readers: resident " << residentKiB(svc.pid()) / 1024
            << " MiB after they were dropped\n";
  EXPECT_TRUE(dropped());
  const HttpReply after = httpGet(svc.port(), "/api/stocks");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), list.body.size());
}

}  // namespace
