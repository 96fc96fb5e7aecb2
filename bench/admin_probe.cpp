// bench-admin-probe PORT SLOW_CLIENTS SECONDS: holds SLOW_CLIENTS slow clients on the admin
// port (each sends a request line, then a header line every 2 s, never ending its header, and
// connects again at once when cut) and meanwhile probes /readyz on a new connection every
// 50 ms for SECONDS, as HAProxy's check does. Prints one line: the probes, those not answered
// 200 within 5 s (reset, closed or late), the answered ones' latency from connect to answer
// (median, p99, max, ms) and the slow clients' connections.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "samples.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[512];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

void holdSlowClients(int port, int count, const std::atomic<bool>& done,
                     std::atomic<long>& connections) {
  struct Client {
    int fd = -1;
    Clock::time_point next;
  };
  std::vector<Client> clients(static_cast<std::size_t>(count));
  while (!done) {
    const auto now = Clock::now();
    for (Client& c : clients) {
      if (c.fd >= 0 && closedByServer(c.fd)) {
        ::close(c.fd);
        c.fd = -1;
      }
      const std::string_view line =
          c.fd < 0 ? "GET /readyz HTTP/1.1\r\nHost: x\r\n" : "X-Slow: 1\r\n";
      if (c.fd < 0) {
        c.fd = connectLoopback(port);
        if (c.fd < 0) continue;
        ++connections;
      } else if (now < c.next) {
        continue;
      }
      (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
      c.next = now + 2s;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (const Client& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT SLOW_CLIENTS SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int slow = std::atoi(argv[2]);
  const auto span = std::chrono::seconds(std::atoi(argv[3]));

  std::atomic<bool> done{false};
  std::atomic<long> connections{0};
  std::thread holder(holdSlowClients, port, slow, std::cref(done), std::ref(connections));
  while (connections < slow) std::this_thread::sleep_for(10ms);

  std::vector<double> answered;
  int probes = 0;
  int failed = 0;
  for (const auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    ++probes;
    const auto start = Clock::now();
    const int fd = connectLoopback(port);
    if (fd < 0) {
      ++failed;
      continue;
    }
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const Answer a = fetchAnswer(fd, "/readyz", "");
    ::close(fd);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (a.status != 200 || ms > 5000) {
      ++failed;
    } else {
      answered.push_back(ms);
    }
  }
  done = true;
  holder.join();
  std::sort(answered.begin(), answered.end());
  std::printf("slow %d probes %d failed %d", slow, probes, failed);
  if (!answered.empty()) {
    std::printf(" median %.2f p99 %.2f max %.2f", quantile(answered, 0.5),
                quantile(answered, 0.99), answered.back());
  }
  std::printf(" slow_connections %ld\n", connections.load());
  return 0;
}
