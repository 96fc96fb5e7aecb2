// Clients that hold a connection without finishing their part: half a request, a header sent
// a byte at a time, an answer never read. Each is closed once the server's header or send
// timeout runs out, never before, while other clients are served as usual. The timeouts are
// shortened to a couple of seconds (HEADER_TIMEOUT, SEND_TIMEOUT), so what is checked is the
// order of events, not how long they took.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "tests/support/raw_client.h"
#include "tests/reliability/store_checks.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The header and send timeouts the service is given, and how long the test waits for the
// closes past them: far longer than a service slowed by a sanitizer on a busy machine takes to
// see a timer, far shorter than the defaults (30 s), so a service that never closes them, or
// only at the defaults, fails here.
constexpr auto kTimeout = 2s;
constexpr auto kCeiling = 20s;

// True once the server has closed the connection: readable with nothing left to read.
bool closedByServer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n <= 0;
}

TEST(SlowClients, StalledAndNonReadingClientsAreClosedAfterTheTimeoutsWhileOthersAreServed) {
  ServiceOptions options;
  const std::string timeout = std::to_string(std::chrono::seconds(kTimeout).count());
  options.environment = {{"HEADER_TIMEOUT", timeout}, {"SEND_TIMEOUT", timeout}};
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int idleSockets = socketsOnPort(svc.pid(), svc.port()).open;
  ASSERT_GT(idleSockets, 0);

  const auto start = Clock::now();
  RawConnection headers(svc.port());
  ASSERT_TRUE(headers.send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n"));  // no blank line
  RawConnection requestLine(svc.port());
  ASSERT_TRUE(requestLine.send("GET /api/sto"));
  RawConnection trickle(svc.port());
  ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\nX-Slow: "));
  // Pipelined requests for the page, far more answer than the socket buffers hold, so the
  // server's write blocks on a window that never opens.
  RawConnection deaf(svc.port(), 4096);
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(deaf.send(pipelined));

  struct Stalled {
    const char* what;
    RawConnection* conn;
    std::optional<Clock::duration> closedAfter;
  } stalled[] = {{"unfinished headers", &headers, {}},
                 {"unfinished request line", &requestLine, {}},
                 {"a header byte every 200 ms", &trickle, {}}};
  // When the bytes the server's kernel holds for the deaf client last changed (it wrote more,
  // or the client's kernel took some), and when the server closed it: the deaf client's
  // socket can't show the close (its buffer is full), the server's can. Watched from a thread
  // of its own, since the kernel's table of every socket on the machine (tens of thousands
  // while the suite runs) takes a while to read.
  const int deafPort = localPortOf(deaf.fd());
  ASSERT_GT(deafPort, 0);
  std::atomic<Clock::rep> deafMovedAt{0};
  std::atomic<Clock::rep> deafClosedAt{-1};
  std::atomic<bool> watching{true};
  std::thread deafWatch([&] {
    long queue = 0;
    while (watching) {
      const PortSockets sockets = socketsOnPort(svc.pid(), svc.port(), deafPort);
      if (sockets.sendQueue >= 0 && sockets.sendQueue != queue) {
        queue = sockets.sendQueue;
        deafMovedAt = (Clock::now() - start).count();
      }
      if (sockets.open <= idleSockets) {
        deafClosedAt = (Clock::now() - start).count();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto deafMoved = [&] { return Clock::duration(deafMovedAt.load()); };
  const auto deafClosed = [&] { return deafClosedAt.load() >= 0; };
  // Others are served throughout: every answer right, and some of them given while every
  // stalled connection was still held (seen open after the answer had come).
  int served = 0;
  int servedWhileHeld = 0;
  int failed = 0;
  auto nextTrickle = Clock::now();
  // A connection that goes on moving extends the wait once at most.
  while (Clock::now() < start + std::min<Clock::duration>(deafMoved(), kCeiling) + kCeiling) {
    if (Clock::now() >= nextTrickle && !stalled[2].closedAfter) {
      trickle.send("a");
      nextTrickle += 200ms;
    }
    const HttpReply r = httpGet(svc.port(), "/api/stocks");
    const bool right = r.status == 200 && r.body == "null\n";
    right ? ++served : ++failed;
    bool allHeld = !deafClosed();
    for (auto& s : stalled) {
      if (!s.closedAfter && closedByServer(s.conn->fd())) s.closedAfter = Clock::now() - start;
      allHeld = allHeld && !s.closedAfter;
    }
    if (right && allHeld) ++servedWhileHeld;
    const bool allClosed = deafClosed() && stalled[0].closedAfter && stalled[1].closedAfter &&
                           stalled[2].closedAfter;
    if (allClosed) break;
    std::this_thread::sleep_for(50ms);
  }
  watching = false;
  deafWatch.join();

  for (const auto& s : stalled) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.closedAfter.has_value()) << "still open after the wait";
    EXPECT_GE(*s.closedAfter, kTimeout) << "closed before the header timeout";
  }
  ASSERT_TRUE(deafClosed()) << "the server still holds the deaf client's socket";
  const Clock::duration deafClosedAfter(deafClosedAt.load());
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::cout << "deaf client: last moved " << seconds(deafMoved()) << " s after the start, closed "
            << seconds(deafClosedAfter) << " s after it; others: " << served << " answers, "
            << servedWhileHeld << " while every stalled connection was held\n";
  EXPECT_GE(deafClosedAfter, kTimeout) << "closed before the send timeout";
  // What the deaf client finds when it does read: part of the answers, then the close.
  const auto rest = deaf.receiveUntilClosed(10s);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(rest.bytes.size(), 400u * 60000);

  EXPECT_EQ(failed, 0);
  EXPECT_GT(servedWhileHeld, 0);
  // And the service goes on answering once they are gone.
  const HttpReply after = httpGet(svc.port(), "/api/stocks");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "null\n");
}

// Reads from fd at about rate bytes a second until a whole answer of contentLength bytes of
// body has come, the server closes or the timeout passes; the bytes read.
std::string readAtRate(int fd, std::size_t rate, std::chrono::seconds timeout) {
  std::string got;
  const auto step = 50ms;
  const std::size_t perStep = std::max<std::size_t>(1, rate / 20);
  std::vector<char> chunk(perStep);
  for (const auto giveUp = Clock::now() + timeout; Clock::now() < giveUp;) {
    const auto next = Clock::now() + step;
    const ssize_t n = ::recv(fd, chunk.data(), perStep, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;  // closed or reset
    if (n > 0) got.append(chunk.data(), static_cast<std::size_t>(n));
    const auto headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const auto at = got.find("Content-Length: ");
      const std::size_t length = std::stoul(got.substr(at + 16));
      if (got.size() >= headEnd + 4 + length) break;
    }
    std::this_thread::sleep_until(next);
  }
  return got;
}

// The minimum send rate counts what the client takes, not what its kernel accepted: a reader
// at twice the rate gets the whole answer, one at a quarter of it is cut once a window passes.
// The limits are shortened (SEND_TIMEOUT, SEND_MIN_RATE) so the test takes seconds; the answer
// is larger than what the kernels on both sides can hold.
TEST(SlowClients, AReaderAboveTheMinimumSendRateCompletesAndOneBelowIsCut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Rates of a few hundred KiB a second, judged over 2 s windows, by a service slowed several
  // times over beside the rest of the suite: the fast reader was cut there. The watch's own
  // code runs under the sanitizers in SlowClients.Stalled… and the slow-readers test.
  GTEST_SKIP() << "rate-bound: run in the plain build";
#endif
  constexpr std::size_t kRate = 64 * 1024;
  ServiceOptions options;
  options.environment = {{"SEND_TIMEOUT", "2"}, {"SEND_MIN_RATE", std::to_string(kRate)}};
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  seedManyStocks(svc.db(), "RATE", 7000);
  const HttpReply list = httpGet(svc.port(), "/api/stocks");
  ASSERT_EQ(list.status, 200);
  ASSERT_GT(list.body.size(), 1'400'000u);

  struct Reader {
    const char* what;
    std::size_t rate;
    bool completes;
    std::string got;
  } readers[] = {{"twice the minimum", 2 * kRate, true, {}},
                 {"a quarter of the minimum", kRate / 4, false, {}}};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (auto& r : readers) {
    conns.push_back(std::make_unique<RawConnection>(svc.port(), 4096));
    ASSERT_TRUE(conns.back()->send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n"));
    threads.emplace_back([&r, fd = conns.back()->fd()] { r.got = readAtRate(fd, r.rate, 60s); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : readers) {
    SCOPED_TRACE(r.what);
    bool complete = false;
    const auto replies = splitReplies(r.got, complete);
    if (r.completes) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(complete);
      EXPECT_EQ(replies[0].body, list.body);
    } else {
      EXPECT_FALSE(complete);
      EXPECT_LT(r.got.size(), list.body.size() / 2);
    }
  }
}

}  // namespace
