// Clients that ask and never read: what the service holds for them stays within its answer
// budget, and the room they hold is taken back for the clients that do read.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/raw_client.h"
#include "tests/reliability/store_checks.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 1000;
// How long a request may wait for answer memory before it is refused with 503 (the service's
// default): a request held behind the non-readers that long shows as a refusal.
constexpr auto kMemoryWait = 2000ms;
constexpr int kPipeliners = 200;
constexpr long kBudgetKiB = 256 * 1024;  // the service's answer budget
// What the service may take beyond its budget (the README's figure), and what the kernel may
// hold for its sockets: the budget counts a send buffer for every answer that waits.
constexpr long kOvershootKiB = 64 * 1024;
constexpr long kKernelBoundBytes = 256L << 20;

// The kernel's memory for the service's side of its connections on port: what it holds
// queued to send and received unread, from /proc/net/tcp and tcp6, in bytes.
long kernelQueuedOnPort(int port) {
  long total = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // The table changes while it is read: a torn line is skipped, never thrown on.
      const auto colon = local.rfind(':');
      const auto split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos ||
          std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) {
        continue;
      }
      total += std::strtol(queues.c_str(), nullptr, 16) +
               std::strtol(queues.c_str() + split + 1, nullptr, 16);
    }
  }
  return total;
}

long percentile(std::vector<long> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A thousand connections ask for a 4 MB list and never read it; two hundred more pipeline
// page requests and never read either. Another client, at another address, reads the detail,
// the history and the list all the while: every answer 200, while what the service holds
// stays within its budget and what the kernel holds for its sockets is bounded; the probes
// on the admin port, which never waits on the budget, each answer before a wait on it could
// have ended. Afterwards the memory goes back.
TEST(SlowReaders, NonReadingClientsTakeNothingFromAWellBehavedOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Several times slower there, the service makes the answers over minutes on a small
  // machine, and resident sizes mean nothing there either.
  GTEST_SKIP() << "timing- and memory-bound: run in the plain build";
#endif
  if (!raiseOpenFileLimit(2 * (kClients + kPipeliners) + 300)) {
    GTEST_SKIP() << "needs more file descriptors";
  }
  ServiceOptions options;
  options.adminPort = true;
  // The non-reading ones all come from 127.0.0.1: exempt from the cap per address.
  options.environment.emplace_back("CONN_LIMIT_EXEMPT", "127.0.0.1");
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int admin = svc.adminPort();
  seedManyStocks(svc.db(), "SLOW", 17000);
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/GOOD").status, 200);
  const HttpReply list = httpGet(svc.port(), "/api/stocks");
  ASSERT_EQ(list.status, 200);
  ASSERT_GT(list.body.size(), 4'000'000u);
  const long baseline = residentKiB(svc.pid());

  // Each asks, with a receive window too small for its kernel to take the answers off the
  // service's hands.
  std::vector<std::unique_ptr<RawConnection>> deaf;
  std::string pages;
  for (int i = 0; i < 40; ++i) pages += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kClients + kPipeliners; ++i) {
    deaf.push_back(std::make_unique<RawConnection>(svc.port(), 4096));
    ASSERT_GE(deaf.back()->fd(), 0);
    ASSERT_TRUE(deaf.back()->send(i < kClients ? "GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n"
                                               : std::string_view(pages)));
  }

  std::atomic<bool> done{false};
  long peakKernel = 0;
  std::vector<long> probeMs;
  std::vector<int> probeStatus;
  // Stopped and joined however the test body leaves (a failed ASSERT too), since a thread
  // still running at its destruction ends the whole process.
  std::jthread watcher([&](const std::stop_token& stop) {
    while (!done && !stop.stop_requested()) {
      peakKernel = std::max(peakKernel, kernelQueuedOnPort(svc.port()));
      for (const char* probe : {"/livez", "/readyz"}) {
        const auto t0 = Clock::now();
        const HttpReply r = httpGet(admin, probe);
        probeMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        probeStatus.push_back(r.status);
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The well-behaved client, for 10 s: five times the memory wait, and many rounds of the
  // reclaimer taking room back from the non-readers.
  HttpConnection good(svc.port(), "127.0.0.2");
  ASSERT_TRUE(good.connected());
  std::vector<long> tookMs;
  std::vector<std::string> failures;
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    for (const char* target : {"/api/stock/GOOD", "/api/kline/GOOD", "/api/indicators/GOOD",
                               "/api/stocks"}) {
      const auto t0 = Clock::now();
      const HttpReply r = good.request("GET", target);
      tookMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
      if (r.status != 200 && failures.size() < 10) {
        failures.push_back(std::string(target) + ": " + std::to_string(r.status) + " " + r.body);
      }
      if (r.status == 0) {
        FAIL() << "the well-behaved client's connection failed on " << target << " after "
               << tookMs.size() << " reads, that one taking " << tookMs.back() << " ms";
      }
    }
  }
  done = true;
  watcher.join();
  const long peak = peakResidentKiB(svc.pid());
  std::cout << "slow readers: " << tookMs.size() << " reads by the well-behaved client, p50 "
            << percentile(tookMs, 0.5) << " ms, p99 " << percentile(tookMs, 0.99) << " ms, max "
            << percentile(tookMs, 1.0) << " ms; probes p99 " << percentile(probeMs, 0.99)
            << " ms, max " << percentile(probeMs, 1.0) << " ms; resident " << baseline / 1024
            << " MiB before, at most " << peak / 1024 << " MiB (budget " << kBudgetKiB / 1024
            << " MiB); kernel queues of its sockets at most " << peakKernel / (1 << 20)
            << " MiB\n";
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(tookMs.size(), 8u);
  for (int status : probeStatus) EXPECT_EQ(status, 200);
  // The probes never wait on the budget: one that did would be answered only once room came
  // back, or refused when the wait ran out. Each is answered before that wait could end (the
  // figures printed above are the measurement).
  EXPECT_LT(percentile(probeMs, 1.0), kMemoryWait.count());
  EXPECT_LT(peak, kBudgetKiB + kOvershootKiB);
  EXPECT_LT(peakKernel, kKernelBoundBytes);

  // Once they go, their memory is given back: what stays is the database's page cache, now
  // warm on every serving thread (2 MiB each at most).
  deaf.clear();
  const auto giveUp = Clock::now() + 60s;
  const auto dropped = [&] { return residentKiB(svc.pid()) <= baseline + 64 * 1024; };
  while (!dropped() && Clock::now() < giveUp) std::this_thread::sleep_for(500ms);
  std::cout << "slow readers: resident " << residentKiB(svc.pid()) / 1024
            << " MiB after they were dropped\n";
  EXPECT_TRUE(dropped());
  const HttpReply after = httpGet(svc.port(), "/api/stocks");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), list.body.size());
}

}  // namespace
