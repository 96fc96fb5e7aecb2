// Clients looping keep-alive requests through a stop: at the listener's close the server must
// not cut a connection whose client is sending its next request. Every request sent on a
// connection the server took gets a whole answer; connections refused once the listener has
// closed are counted apart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/service.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enough clients to keep a few connections between requests, just accepted or still in the
// backlog at any moment of the listener's close; each sends its next request the moment it
// has read an answer. With 64, a server that cut idle connections at the close failed every
// run of 20 (with 40, most).
constexpr int kClients = 64;
constexpr std::string_view kRequest = "GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n";

enum class Outcome { Answered, AnsweredClosing, Lost };

struct Tally {
  std::atomic<long> answered{0};
  std::atomic<long> answeredClosing{0};  // with Connection: close
  std::atomic<long> lostFirst{0};        // the first request on a new connection
  std::atomic<long> lostLater{0};        // a request on a connection already answered on
  std::atomic<long> refused{0};
  std::atomic<int> clientsAnswered{0};  // clients answered at least once
  std::mutex mutex;
  std::vector<std::string> firstLosses;

  void lose(bool first, const std::string& what) {
    ++(first ? lostFirst : lostLater);
    std::lock_guard<std::mutex> lock(mutex);
    if (firstLosses.size() < 8) firstLosses.push_back(what);
  }
};

// The Content-Length of a head, -1 when it has none.
long contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\nContent-Length: ";
  const auto at = head.find(kName);
  if (at == std::string_view::npos) return -1;
  long value = -1;
  const char* from = head.data() + at + kName.size();
  std::from_chars(from, head.data() + head.size(), value);
  return value;
}

// Sends one request and reads its whole answer; what describes a loss for the test's message.
Outcome exchange(int fd, std::string& what) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    what = "send: " + std::string(std::strerror(errno));
    return Outcome::Lost;
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::string_view head(bytes.data(), headEnd + 2);
      const long length = contentLength(head);
      if (length >= 0 && bytes.size() >= headEnd + 4 + static_cast<std::size_t>(length)) {
        if (!head.starts_with("HTTP/1.1 200 ")) {
          what = "answer: " + std::string(head.substr(0, head.find('\r')));
          return Outcome::Lost;
        }
        return head.find("\r\nConnection: close\r\n") != std::string_view::npos
                   ? Outcome::AnsweredClosing
                   : Outcome::Answered;
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 15000) <= 0) {
      what = "no answer within 15 s";
      return Outcome::Lost;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      what = n == 0 ? "closed after " + std::to_string(bytes.size()) + " bytes"
                    : "recv: " + std::string(std::strerror(errno));
      return Outcome::Lost;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Connects again and again, sending requests on each connection until it is answered with
// Connection: close or lost; ends at the first refused connection, or at the deadline.
void loopRequests(int port, Tally& tally, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answeredOnce = false;
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == ECONNREFUSED) {
        ++tally.refused;
        return;
      }
      continue;
    }
    for (bool first = true; Clock::now() < deadline; first = false) {
      std::string what;
      const Outcome outcome = exchange(fd, what);
      if (outcome == Outcome::Lost) {
        tally.lose(first, (first ? "first request: " : "later request: ") + what);
        break;
      }
      if (outcome == Outcome::AnsweredClosing) {
        ++tally.answeredClosing;
        break;
      }
      ++tally.answered;
      if (!std::exchange(answeredOnce, true)) ++tally.clientsAnswered;
    }
    ::close(fd);
  }
}

// Each case closes the listener at a moment the clients are in a different place: at once,
// while every connection is in the middle of its keep-alive loop, or after a delay whose
// answers all close their connections, while the clients open new ones as fast as they can.
TEST(KeepAliveThroughStop, EveryRequestOnATakenConnectionIsAnsweredAndOnlyNewOnesAreRefused) {
  const struct {
    const char* delay;
    long closingAnswersOver;  // answers with Connection: close, at least this many and one
  } cases[] = {
      {"0", 0},
      {"1", kClients},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SHUTDOWN_DELAY=") + c.delay);
    ServiceOptions o;
    o.environment.emplace_back("SHUTDOWN_DELAY", c.delay);
    // The clients, as many as the cap per address, all come from 127.0.0.1: exempt.
    o.environment.emplace_back("CONN_LIMIT_EXEMPT", "127.0.0.1");
    TestService svc(o);
    ASSERT_TRUE(svc.start()) << svc.log();
    Tally tally;
    const auto deadline = Clock::now() + 60s;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(loopRequests, svc.port(), std::ref(tally), deadline);
    }
    // Every client in its keep-alive loop: answered once, on to its next request.
    EXPECT_TRUE(waitUntil([&] { return tally.clientsAnswered.load() == kClients; }, 30s))
        << tally.clientsAnswered << " of " << kClients << " clients answered";
    const long before = tally.answered.load();
    svc.signal(SIGTERM);
    const auto status = svc.waitExit(30s);
    for (auto& client : clients) client.join();

    ASSERT_TRUE(status.has_value()) << svc.log();
    EXPECT_EQ(*status, 0) << svc.log();
    EXPECT_GT(before, 0);
    EXPECT_GT(tally.answeredClosing.load(), c.closingAnswersOver);
    // Every client ends at a refused connection, once the listener has closed.
    EXPECT_EQ(tally.refused.load(), kClients);
    EXPECT_EQ(tally.lostFirst.load() + tally.lostLater.load(), 0)
        << tally.lostFirst << " first and " << tally.lostLater << " later requests lost, of "
        << tally.answered + tally.answeredClosing << " answered; the first losses: "
        << ::testing::PrintToString(tally.firstLosses);
  }
}

}  // namespace
