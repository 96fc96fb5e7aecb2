// What one client can hold of the service: connections per client address on the main port
// (CONN_LIMIT_PER_ADDR, CONN_LIMIT_EXEMPT), the admin port's own cap and its address
// (ADMIN_ADDR), and how long a connection may say nothing (FIRST_BYTE_TIMEOUT). The clients
// come from addresses of 127/8 other than 127.0.0.1, so that the harness's own connections
// (the start's probe) never count against a cap under test. None of this depends on the
// database, so it runs on SQLite alone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "tests/support/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/service.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<std::unique_ptr<RawConnection>>;


// A connection to 127.0.0.1:port from the address from, answered within 5 s; the server sees
// a close a moment after the client makes it, so a slot given back is waited for. Counts
// each connection refused meanwhile.
std::unique_ptr<RawConnection> servedWithin5s(int port, const std::string& from,
                                              const std::string& target, int& refused) {
  for (const auto giveUp = Clock::now() + 5s; Clock::now() < giveUp;) {
    auto conn = std::make_unique<RawConnection>("127.0.0.1", port, from);
    if (requestOn(*conn, target, 5s).status == 200) return conn;
    ++refused;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST(ConnectionCaps, AnAddressPastItsCapIsRefusedAtOnceWhileOthersAndExemptOnesAreServed) {
  ServiceOptions o;
  o.adminPort = true;
  o.environment = {{"CONN_LIMIT_PER_ADDR", "4"}, {"CONN_LIMIT_EXEMPT", "10.0.0.0/8, 127.0.0.6"}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int port = svc.port();

  // Four from 127.0.0.4: two served and kept alive, two that have said nothing yet.
  Connections held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", port, "127.0.0.4"));
    ASSERT_GE(held.back()->fd(), 0);
    if (i < 2) {
      ASSERT_EQ(requestOn(*held.back(), "/api/stocks", 5s).status, 200);
    }
  }
  // Accepted in order, so the fifth is accepted after the four and is the one past the cap.
  int refused = 0;
  RawConnection fifth("127.0.0.1", port, "127.0.0.4");
  EXPECT_TRUE(closedUnanswered(fifth, 5s));
  ++refused;
  // The two silent ones were kept: they are answered now.
  for (int i = 2; i < 4; ++i) EXPECT_EQ(requestOn(*held[i], "/api/stocks", 5s).status, 200);

  // Another address has a cap of its own; the exempt one (written as IPv4, seen by the
  // dual-stack socket as ::ffff:127.0.0.6) has none; ::1 is an address of its own too.
  const struct {
    const char* host;
    const char* from;
    int connections;
  } others[] = {{"127.0.0.1", "127.0.0.5", 4}, {"127.0.0.1", "127.0.0.6", 12}, {"::1", "", 4}};
  for (const auto& other : others) {
    SCOPED_TRACE(std::string(other.from) + " to " + other.host);
    if (std::string(other.host) == "::1" && !hasIPv6Loopback()) continue;
    Connections open;
    for (int i = 0; i < other.connections; ++i) {
      open.push_back(std::make_unique<RawConnection>(other.host, port, other.from));
      EXPECT_EQ(requestOn(*open.back(), "/api/stocks", 5s).status, 200) << "connection " << i;
    }
  }

  // A slot comes back when its connection ends, on whichever thread served it, every time.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto& slot = held[static_cast<std::size_t>(round % 4)];
    slot.reset();
    slot = servedWithin5s(port, "127.0.0.4", "/", refused);
    ASSERT_NE(slot, nullptr) << "no slot came back";
  }
  RawConnection again("127.0.0.1", port, "127.0.0.4");
  EXPECT_TRUE(closedUnanswered(again, 5s));
  ++refused;

  const std::string metrics = httpGet(svc.adminPort(), "/metrics").body;
  EXPECT_EQ(metricSample(metrics, R"(stock_dashboard_connections_refused_total{port="main"})"), refused)
      << metrics;
  EXPECT_EQ(metricSample(metrics, R"(stock_dashboard_connections_refused_total{port="admin"})"), 0);
}

// Whether the service still has conn open: what it sent is read away, without waiting.
bool stillOpen(RawConnection& conn) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Past its 64, the admin port closes the connection that has waited longest for a request (an
// idle one counts: it waits for its next) and serves the new one, from any address.
TEST(ConnectionCaps, TheAdminPortTakes64ConnectionsThenTheLongestWaitingMakesRoom) {
  ServiceOptions o;
  o.adminPort = true;
  // The 64 wait while the test runs, however slow the machine.
  o.environment = {{"STOCK_TEST_LIMITS", "admin_wait=120000"}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int admin = svc.adminPort();
  ASSERT_TRUE(canConnect(admin));

  Connections held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", admin, "127.0.0.4"));
    ASSERT_EQ(requestOn(*held.back(), "/livez", 5s).status, 200) << "connection " << i;
  }
  // The second asks again: it now waits for its next request the shortest, and the third is
  // the longest waiting after the first.
  ASSERT_EQ(requestOn(*held[1], "/livez", 5s).status, 200);
  // The new ones stay open, so that the port stays full.
  Connections past;
  for (const std::size_t pushedOut : {0, 2}) {
    SCOPED_TRACE("pushing out " + std::to_string(pushedOut));
    past.push_back(std::make_unique<RawConnection>("127.0.0.1", admin, "127.0.0.5"));
    EXPECT_EQ(requestOn(*past.back(), "/livez", 5s).status, 200);
    EXPECT_TRUE(held[pushedOut]->receiveUntilClosed(5s).closed);
    EXPECT_EQ(requestOn(*held[1], "/livez", 5s).status, 200);
  }
  // The main port is not affected.
  EXPECT_EQ(httpGet(svc.port(), "/api/stocks").status, 200);
  // This connection too made room, before its answer was made.
  const std::string metrics = httpGet(admin, "/metrics").body;
  EXPECT_EQ(metricSample(metrics, R"(stock_dashboard_connections_refused_total{port="admin"})"),
            3)
      << metrics;
}

// Slow clients of port from 127.0.0.1, the address probes come from on one host: each sends a
// request line, then a header line every `every`, never ending its header, and connects
// again at once when cut. On a thread of their own until destroyed.
class SlowClients {
 public:
  SlowClients(int port, int count, std::chrono::milliseconds every)
      : thread_([this, port, count, every] { run(port, count, every); }) {}
  ~SlowClients() {
    done_ = true;
    thread_.join();
  }
  // Connections made so far, the first of each client's included.
  long connected() const { return connected_; }

 private:
  struct Client {
    std::unique_ptr<RawConnection> conn;
    Clock::time_point next;
  };

  void run(int port, int count, std::chrono::milliseconds every) {
    std::vector<Client> clients(static_cast<std::size_t>(count));
    while (!done_) {
      const auto now = Clock::now();
      for (Client& c : clients) {
        if (c.conn != nullptr && !stillOpen(*c.conn)) c.conn.reset();
        if (c.conn == nullptr) {
          c.conn = std::make_unique<RawConnection>("127.0.0.1", port, "127.0.0.1");
          ++connected_;
          c.conn->send("GET /readyz HTTP/1.1\r\nHost: x\r\n");
          c.next = now + every;
        } else if (now >= c.next) {
          c.conn->send("X-Slow: 1\r\n");
          c.next = now + every;
        }
      }
      // Each line is due seconds apart; cuts are found within this.
      std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<long> connected_{0};
  std::thread thread_;
};

// 64 slow clients filled the admin port for as long as their header could take (30 s), and
// probes were reset as they connected: HAProxy marked the process down. With them, and with
// 500, every probe is answered: the admin port gives a request 2 s, and a new connection
// pushes out the one that has waited longest.
TEST(AdminPort, ProbesAreAnsweredWhileSlowClientsHoldThePort) {
  for (const int count : {64, 500}) {
    SCOPED_TRACE(std::to_string(count) + " slow clients");
    ServiceOptions o;
    o.adminPort = true;
    TestService svc(o);
    ASSERT_TRUE(svc.start()) << svc.log();
    const int admin = svc.adminPort();
    SlowClients slow(admin, count, 2s);
    // Every client has connected once: the port took them in order, ahead of the probes.
    ASSERT_TRUE(waitUntil([&] { return slow.connected() >= count; }, 30s))
        << slow.connected() << " connected";
    for (int probe = 0; probe < 10; ++probe) {
      SCOPED_TRACE("probe " + std::to_string(probe));
      RawConnection conn("127.0.0.1", admin, "127.0.0.1");
      EXPECT_EQ(requestOn(conn, "/readyz", 5s).status, 200);
    }
  }
}

// When the server closed conn, from start; nothing when it is still open at giveUp.
std::optional<Clock::duration> closedAfter(RawConnection& conn, Clock::time_point start,
                                           Clock::time_point giveUp) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
  if (!conn.receiveUntilClosed(std::max(left, 0ms)).closed) return std::nullopt;
  return Clock::now() - start;
}

// A connection that has sent nothing is closed after FIRST_BYTE_TIMEOUT; one that has sent
// part of a request keeps HEADER_TIMEOUT, and one between requests IDLE_TIMEOUT. Checked as an
// order of events: the silent one, opened 1.5 s after the others, is closed no sooner than its
// own limit and while they are still open (under their limits it would outlast them), and
// each of them no sooner than its own.
TEST(FirstByteTimeout, ASilentConnectionIsClosedSoonerThanAHalfRequestOrAnIdleOne) {
  ServiceOptions o;
  o.environment = {{"FIRST_BYTE_TIMEOUT", "1"}, {"HEADER_TIMEOUT", "4"}, {"IDLE_TIMEOUT", "4"}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int port = svc.port();

  const auto start = Clock::now();
  RawConnection half(port);
  ASSERT_TRUE(half.send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n"));
  RawConnection idle(port);
  const auto asked = Clock::now();  // its idle time starts after this, once answered
  ASSERT_EQ(requestOn(idle, "/api/stocks", 5s).status, 200);
  std::this_thread::sleep_until(start + 1500ms);

  const auto opened = Clock::now();
  RawConnection silent(port);
  const auto silentClosed = closedAfter(silent, opened, opened + 30s);
  ASSERT_TRUE(silentClosed.has_value()) << "a silent connection still open after 30 s";
  EXPECT_GE(*silentClosed, 1s);
  const bool halfOpenThen = stillOpen(half);
  const bool idleOpenThen = stillOpen(idle);
  EXPECT_TRUE(halfOpenThen) << "half a request closed before the silent connection";
  EXPECT_TRUE(idleOpenThen) << "an idle connection closed before the silent one";
  const auto halfClosed = closedAfter(half, start, start + 30s);
  const auto idleClosed = closedAfter(idle, asked, asked + 30s);
  ASSERT_TRUE(halfClosed.has_value()) << "half a request still open after 30 s";
  ASSERT_TRUE(idleClosed.has_value()) << "an idle connection still open 30 s after its answer";
  EXPECT_GE(*halfClosed, 4s);
  EXPECT_GE(*idleClosed, 4s);
}

// Whether /livez answers on host:port.
bool livez(const std::string& host, int port) {
  RawConnection conn(host, port);
  return requestOn(conn, "/livez", 5s).status == 200;
}

TEST(AdminAddress, TheAdminPortListensOnLoopbackUnlessAdminAddrSaysOtherwise) {
  const bool haveIPv6 = hasIPv6Loopback();
  const struct {
    const char* adminAddr;  // nullptr: unset
    std::vector<std::string> reachable;
    std::vector<std::string> unreachable;
    bool needsIPv6;
  } cases[] = {
      // 127.0.0.2 is loopback too, but not the address bound: it stands for every other one.
      {nullptr, {"127.0.0.1"}, {"127.0.0.2", "::1"}, false},
      {"", {"127.0.0.1"}, {"127.0.0.2", "::1"}, false},
      {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "::1"}, false},
      {"0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}, false},
      {"::", {"127.0.0.1", "127.0.0.2", "::1"}, {}, true},
      {"::1", {"::1"}, {"127.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adminAddr == nullptr ? "unset" : std::string("ADMIN_ADDR=") + c.adminAddr);
    if (c.needsIPv6 && !haveIPv6) continue;
    ServiceOptions o;
    o.adminPort = true;
    if (c.adminAddr != nullptr) o.environment.emplace_back("ADMIN_ADDR", c.adminAddr);
    TestService svc(o);
    ASSERT_TRUE(svc.start()) << svc.log();
    const int admin = svc.adminPort();
    // Its line names the address as a URL does and the port the kernel picked (ADMIN_PORT=0).
    const std::string address =
        c.adminAddr == nullptr || *c.adminAddr == '\0' ? "127.0.0.1" : c.adminAddr;
    const std::string shown = c.needsIPv6 ? "[" + address + "]" : address;
    EXPECT_NE(svc.log().find("🔧 管理端口: http://" + shown + ":" + std::to_string(admin) + "\n"),
              std::string::npos)
        << svc.log();
    for (const std::string& host : c.reachable) {
      if (host == "::1" && !haveIPv6) continue;
      EXPECT_TRUE(livez(host, admin)) << "not answered on " << host;
    }
    for (const std::string& host : c.unreachable) {
      if (host == "::1" && !haveIPv6) continue;
      EXPECT_LT(RawConnection(host, admin).fd(), 0) << "connected on " << host;
    }
    // The main port listens on every interface whatever the admin port does.
    RawConnection other("127.0.0.2", svc.port());
    EXPECT_EQ(requestOn(other, "/api/stocks", 5s).status, 200);
  }
}

}  // namespace
