// bench-stream-latency COUNT REFRESHES WAIT_MS SYMBOLS REFRESH_PORT STREAM_PORT...: opens
// COUNT event streams (GET /api/stream) spread in turn over the stream ports, all read by one
// epoll loop, then refreshes the comma-separated SYMBOLS in turn on REFRESH_PORT, one
// unmeasured and then REFRESHES measured, one at a time: each waits until every stream has had
// the refreshed stock's event or WAIT_MS have passed since its answer. Prints one line per
// group of streams, "local" (on REFRESH_PORT, the process that stored the refresh) and
// "remote" (on the other ports):
//   GROUP p50_ms p99_ms max_ms received expected
// the time from the refresh's answer (its last byte read) to each stream's event arriving,
// negative when the event came first; "-" for a group with nothing received. Then the
// refreshes' own time, request sent to answer read, in the same form ("refresh ..."), and
//   resyncs N closed N
// When the remote streams have had no event at all after the first few refreshes (the other
// processes don't deliver), the rest wait for the local streams alone. With BEFORE_EACH set,
// that shell command runs before each measured refresh, the streams read meanwhile (a flood
// of notifications, a storm of other refreshes): the figures are then how late a refresh's
// event is after it, and what the command prints is its own (throughput under the streams).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_reader.h"
#include "loopback_http.h"
#include "samples.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Group { kLocal = 0, kRemote = 1 };

struct Stream {
  int fd = -1;
  Group group = kLocal;
  EventReader reader;
  bool closed = false;
  std::optional<Clock::time_point> arrived;  // this refresh's event, when it came
};

// What the loop and the refresher share, under mutex.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Stream> streams;
  std::size_t ready = 0;           // streams whose 200 head has come
  std::size_t failed = 0;          // streams answered other than 200
  std::string symbol;              // the refresh in progress; empty between refreshes
  std::size_t received[2] = {0, 0};
  std::size_t resyncs = 0;
  std::size_t closed = 0;
  bool stop = false;
};

// The stocks object's symbol, as /api/stocks writes it.
std::string symbolOf(const std::string& data) {
  constexpr std::string_view kKey = "\"symbol\":\"";
  const auto at = data.find(kKey);
  if (at == std::string::npos) return {};
  const auto from = at + kKey.size();
  return data.substr(from, data.find('"', from) - from);
}

void takeEvents(Shared& shared, Stream& stream, const std::vector<StreamEvent>& events,
                Clock::time_point now) {
  for (const StreamEvent& event : events) {
    if (event.name == "resync") ++shared.resyncs;
    if (event.name != "stock" || shared.symbol.empty() || stream.arrived) continue;
    if (symbolOf(event.data) != shared.symbol) continue;
    stream.arrived = now;
    ++shared.received[stream.group];
  }
}

void readLoop(Shared& shared, int epoll) {
  std::vector<epoll_event> ready(1024);
  char chunk[65536];
  for (;;) {
    const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 50);
    std::lock_guard lock(shared.mutex);
    if (shared.stop) return;
    bool any = false;
    for (int i = 0; i < n; ++i) {
      Stream& stream = shared.streams[ready[static_cast<std::size_t>(i)].data.u32];
      for (;;) {
        const ssize_t got = ::recv(stream.fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
          stream.closed = true;
          ++shared.closed;
          any = true;
          break;
        }
        const Clock::time_point now = Clock::now();
        const bool wasRead = stream.reader.headRead;
        const auto events = feedEvents(stream.reader, std::string_view(chunk, static_cast<std::size_t>(got)));
        if (!wasRead && stream.reader.headRead) {
          if (stream.reader.status == 200) ++shared.ready; else ++shared.failed;
        }
        takeEvents(shared, stream, events, now);
        any = true;
      }
    }
    if (any) shared.changed.notify_all();
  }
}

std::vector<std::string> splitSymbols(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string symbol;
  while (std::getline(in, symbol, ',')) {
    if (!symbol.empty()) out.push_back(symbol);
  }
  return out;
}

void printGroup(const char* name, std::vector<double> millis, std::size_t expected) {
  if (millis.empty()) {
    std::printf("%s - - - 0 %zu\n", name, expected);
    return;
  }
  std::sort(millis.begin(), millis.end());
  std::printf("%s %.3f %.3f %.3f %zu %zu\n", name, quantile(millis, 0.5), quantile(millis, 0.99),
              millis.back(), millis.size(), expected);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s COUNT REFRESHES WAIT_MS SYMBOLS REFRESH_PORT STREAM_PORT...\n", argv[0]);
    return 2;
  }
  const auto count = static_cast<std::size_t>(std::atol(argv[1]));
  const int refreshes = std::atoi(argv[2]);
  const auto wait = std::chrono::milliseconds(std::atol(argv[3]));
  const std::vector<std::string> symbols = splitSymbols(argv[4]);
  const int refreshPort = std::atoi(argv[5]);
  std::vector<int> ports;
  for (int i = 6; i < argc; ++i) ports.push_back(std::atoi(argv[i]));
  if (symbols.empty() || count == 0) {
    std::fprintf(stderr, "no symbols or no streams\n");
    return 2;
  }

  // Every stream is a descriptor: the soft limit as far as the hard one allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  Shared shared;
  shared.streams.resize(count);
  std::size_t expected[2] = {0, 0};
  const int epoll = ::epoll_create1(0);
  constexpr std::string_view kRequest =
      "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    Stream& stream = shared.streams[i];
    const int port = ports[i % ports.size()];
    stream.group = port == refreshPort ? kLocal : kRemote;
    ++expected[stream.group];
    stream.fd = connectLoopback(port);
    if (stream.fd < 0) {
      std::fprintf(stderr, "stream %zu: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (::send(stream.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
      std::fprintf(stderr, "stream %zu: the request was not sent\n", i);
      return 1;
    }
    ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    // Not handed to BEFORE_EACH's command: wrk, say, takes descriptors numbered past its
    // connections for errors.
    ::fcntl(stream.fd, F_SETFD, FD_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, stream.fd, &interest);
  }
  std::thread loop(readLoop, std::ref(shared), epoll);
  const auto finish = [&](int code) {
    {
      std::lock_guard lock(shared.mutex);
      shared.stop = true;
    }
    loop.join();
    for (const Stream& stream : shared.streams) ::close(stream.fd);
    return code;
  };
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return shared.ready + shared.failed + shared.closed >= count; });
    if (shared.ready < count) {
      std::fprintf(stderr, "%zu of %zu streams open (%zu refused, %zu closed)\n", shared.ready, count,
                   shared.failed, shared.closed);
      lock.unlock();
      return finish(1);
    }
  }

  const int fd = connectLoopback(refreshPort);
  if (fd < 0) {
    std::perror("connect");
    return finish(1);
  }
  std::vector<double> millis[2];
  std::vector<double> refreshMillis;
  bool remoteDeaf = false;
  std::size_t remoteSeen = 0;
  std::string body;
  const char* beforeEach = std::getenv("BEFORE_EACH");
  for (int k = 0; k <= refreshes; ++k) {
    const std::string& symbol = symbols[static_cast<std::size_t>(k) % symbols.size()];
    if (k > 0 && beforeEach != nullptr && *beforeEach != '\0' && std::system(beforeEach) != 0) {
      std::fprintf(stderr, "BEFORE_EACH failed: %s\n", beforeEach);
      ::close(fd);
      return finish(1);
    }
    {
      std::lock_guard lock(shared.mutex);
      for (Stream& stream : shared.streams) stream.arrived.reset();
      shared.received[kLocal] = shared.received[kRemote] = 0;
      shared.symbol = symbol;
    }
    const Clock::time_point sent = Clock::now();
    const int status = exchange(fd, "/api/refresh/" + symbol, body);
    const Clock::time_point answered = Clock::now();
    if (k > 0) refreshMillis.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
    if (status != 200) {
      std::fprintf(stderr, "/api/refresh/%s answered %d\n", symbol.c_str(), status);
      ::close(fd);
      return finish(1);
    }
    std::unique_lock lock(shared.mutex);
    shared.changed.wait_until(lock, answered + wait, [&] {
      return shared.received[kLocal] == expected[kLocal] &&
             (remoteDeaf || shared.received[kRemote] == expected[kRemote]);
    });
    shared.symbol.clear();
    remoteSeen += shared.received[kRemote];
    if (k > 0) {
      for (const Stream& stream : shared.streams) {
        if (!stream.arrived) continue;
        millis[stream.group].push_back(
            std::chrono::duration<double, std::milli>(*stream.arrived - answered).count());
      }
    }
    if (k == 3 && expected[kRemote] > 0 && remoteSeen == 0) {
      remoteDeaf = true;
      std::fprintf(stderr, "no stream on another process has had an event in 4 refreshes: the rest wait for the local streams only\n");
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  const auto measured = static_cast<std::size_t>(refreshes);
  printGroup("local", millis[kLocal], expected[kLocal] * measured);
  printGroup("remote", millis[kRemote], expected[kRemote] * measured);
  printGroup("refresh", refreshMillis, measured);
  std::size_t resyncs = 0, closed = 0;
  {
    std::lock_guard lock(shared.mutex);
    resyncs = shared.resyncs;
    closed = shared.closed;
  }
  std::printf("resyncs %zu closed %zu\n", resyncs, closed);
  return finish(0);
}
