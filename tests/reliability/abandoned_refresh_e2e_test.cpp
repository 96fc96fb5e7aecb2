// Refreshes whose client has gone before they start, over raw sockets: the client closed the
// connection, shut only its sending side, or reset it. Such a refresh is not run, so nothing
// is stored for it, nothing is sent back, and /metrics counts it as abandoned; one whose
// client stays is run as ever.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/sqlite_shell.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/raw_client.h"
#include "tests/support/raw_connection.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a client leaves after sending its request.
enum class Leave { Close, ShutdownSend, Reset };

struct Leaving {
  const char* what;
  Leave how;
  const char* symbol;
};

const Leaving kLeavings[] = {
    {"closed", Leave::Close, "GONECLOSED"},
    {"sending side shut", Leave::ShutdownSend, "GONEHALF"},
    {"reset", Leave::Reset, "GONERESET"},
};

std::string refreshRequest(const std::string& symbol) {
  return "GET /api/refresh/" + symbol + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// Leaves as told; the connection is kept (and closed later) only when just its sending side
// is shut, so what the service then sends can be read.
void leave(std::unique_ptr<RawConnection>& conn, Leave how) {
  if (how == Leave::ShutdownSend) {
    ::shutdown(conn->fd(), SHUT_WR);
    return;
  }
  if (how == Leave::Reset) {
    const linger abort{1, 0};
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  conn.reset();
}

struct Service {
  // The busy timeout far longer than the waits below for the requests to be read, however
  // slow the machine: a refresh queued behind the lock held from outside waits on it.
  TestService svc{[] {
    ServiceOptions o;
    o.adminPort = true;
    o.environment = {{"STOCK_TEST_LIMITS", "sqlite_busy=60000"}};
    return o;
  }()};

  double abandoned() const {
    return metricSample(httpGet(svc.adminPort(), "/metrics").body,
                        R"(stock_dashboard_refreshes_total{result="abandoned"})");
  }
  // Waits (15 s at most) until the service has counted n refreshes abandoned.
  bool waitAbandoned(double n) const {
    for (const auto giveUp = Clock::now() + 15s; Clock::now() < giveUp;) {
      if (abandoned() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  long klines(const std::string& symbol) const {
    const auto rows =
        querySql(svc.db(), "SELECT count(*) FROM klines WHERE symbol = '" + symbol + "'");
    return rows.size() == 1 ? std::stol(rows[0][0]) : -1;
  }
};

// Once the service has got to them: the staying client's refresh is answered 200 and
// stored; each leaving client's is counted abandoned, stores nothing, and a client still
// reading gets no byte before the service closes.
void expectOnlyTheStayingRefreshRuns(const Service& s,
                                     std::vector<std::unique_ptr<RawConnection>>& leaving,
                                     RawConnection& staying) {
  const RawConnection::Received stayed = staying.receiveUntilClosed(15s);
  EXPECT_TRUE(stayed.bytes.starts_with("HTTP/1.1 200 ")) << stayed.bytes;
  EXPECT_TRUE(s.waitAbandoned(std::size(kLeavings))) << s.abandoned();
  EXPECT_EQ(s.abandoned(), static_cast<double>(std::size(kLeavings)));
  for (std::size_t i = 0; i < std::size(kLeavings); ++i) {
    SCOPED_TRACE(kLeavings[i].what);
    EXPECT_EQ(s.klines(kLeavings[i].symbol), 0);
    if (leaving[i] == nullptr) continue;
    const RawConnection::Received got = leaving[i]->receiveUntilClosed(5s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  EXPECT_EQ(s.klines("STAYED"), 100);
}

// The service is stopped (SIGSTOP) while the clients connect, send and leave, as a process
// is when a balancer gives up on it: resumed, it reads each request and finds its client
// gone before the refresh could start.
TEST(AbandonedRefreshes, ClientsThatLeftWhileTheServiceWasStoppedGetNothingRun) {
  Service s;
  ASSERT_TRUE(s.svc.start()) << s.svc.log();
  ASSERT_EQ(httpGet(s.svc.port(), "/api/refresh/BASE").status, 200);
  ASSERT_TRUE(s.svc.pause());
  std::vector<std::unique_ptr<RawConnection>> leaving;
  for (const Leaving& l : kLeavings) {
    leaving.push_back(std::make_unique<RawConnection>(s.svc.port()));
    ASSERT_TRUE(leaving.back()->send(refreshRequest(l.symbol))) << l.what;
    leave(leaving.back(), l.how);
  }
  RawConnection staying(s.svc.port());
  ASSERT_TRUE(staying.send(refreshRequest("STAYED")));
  s.svc.resume();
  expectOnlyTheStayingRefreshRuns(s, leaving, staying);
}

// Refreshes queue behind one that waits for the SQLite file's write lock, held from outside;
// clients leave while theirs wait in the queue, already read and dispatched.
TEST(AbandonedRefreshes, ClientsThatLeftWhileTheirRefreshWasQueuedGetNothingRun) {
  if (usingPostgres()) {
    GTEST_SKIP() << "on PostgreSQL refreshes do not queue before they start: each waits for "
                    "its connection or a lock inside its handler";
  }
  Service s;
  ASSERT_TRUE(s.svc.start()) << s.svc.log();
  ASSERT_EQ(httpGet(s.svc.port(), "/api/refresh/BASE").status, 200);
  SqliteShell shell(s.svc.dbPath());
  ASSERT_TRUE(shell.running()) << "the sqlite3 shell is needed (Debian package sqlite3)";
  const auto began = shell.run("BEGIN IMMEDIATE;", 10s);
  ASSERT_TRUE(began.has_value() && began->empty()) << (began ? *began : "timed out");

  // Held for well under the service's busy timeout: the first refresh waits and is then
  // stored, the others wait behind it. A request's bytes leave the kernel's queue as the
  // service reads it, and it goes on to the writer's queue without waiting on anything outside.
  const int port = s.svc.port();
  const auto everyRequestRead = [port] { return unreadOpenConnections(port) == 0; };
  RawConnection first(port);
  ASSERT_TRUE(first.send(refreshRequest("FIRST")));
  ASSERT_TRUE(waitUntil(everyRequestRead, 10s)) << "the first refresh was never read";
  std::vector<std::unique_ptr<RawConnection>> leaving;
  for (const Leaving& l : kLeavings) {
    leaving.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(leaving.back()->send(refreshRequest(l.symbol))) << l.what;
  }
  RawConnection staying(port);
  ASSERT_TRUE(staying.send(refreshRequest("STAYED")));
  ASSERT_TRUE(waitUntil(everyRequestRead, 10s)) << "the queued refreshes were never all read";
  for (std::size_t i = 0; i < std::size(kLeavings); ++i) leave(leaving[i], kLeavings[i].how);
  // Their closes taken by the kernel: only the first and the staying client still connected.
  EXPECT_TRUE(waitUntil([port] { return establishedConnections(port) == 2; }, 10s))
      << establishedConnections(port) << " connections still open";
  const auto ended = shell.run("ROLLBACK;", 10s);
  ASSERT_TRUE(ended.has_value() && ended->empty()) << (ended ? *ended : "timed out");

  const RawConnection::Received stored = first.receiveUntilClosed(15s);
  EXPECT_TRUE(stored.bytes.starts_with("HTTP/1.1 200 ")) << stored.bytes;
  EXPECT_EQ(s.klines("FIRST"), 100);
  expectOnlyTheStayingRefreshRuns(s, leaving, staying);
}

}  // namespace
