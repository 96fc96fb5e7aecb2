// bench-page-bytes PORT SECONDS REFRESH_MS SELECTED SYMBOLS: the bytes pages take from the
// service over SECONDS while a refresher refreshes the comma-separated SYMBOLS in turn, one
// every REFRESH_MS, all pages at once on the same refreshes:
//   - pages that poll every 5 s as the page does: the list, the SELECTED stock, and its two
//     charts (?days=100) when its update_time has moved since the last poll; without and with
//     Accept-Encoding: gzip, each without and with If-None-Match (the ETag last answered);
//   - a page on the stream (GET /api/stream), which reads the selected stock's charts (gzip,
//     revalidating) when the stream brings an event for it.
// Each page loads once before the span, unmeasured. Bytes are those read off the sockets:
// heads and bodies. Prints "refreshes N" and one line per page, the stream page's charts on a
// line of their own (stream_charts):
//   NAME bytes requests not_modified events
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_reader.h"
#include "loopback_http.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollEvery = std::chrono::seconds(5);

struct Tally {
  std::size_t bytes = 0;
  std::size_t requests = 0;
  std::size_t notModified = 0;
  std::size_t events = 0;
  bool failed = false;
};

// One keep-alive connection of a page, with the browser's cache of entity tags.
struct PageClient {
  int fd = -1;
  bool gzip = false;
  bool revalidate = false;
  std::map<std::string, std::string> tags;  // path -> the ETag last answered 200
};

// Reads path as the page's fetch would; counts it when measuring. Returns the answer.
Answer pageGet(PageClient& client, const std::string& path, Tally* tally) {
  std::string headers = "Accept: application/json\r\n";
  if (client.gzip) headers += "Accept-Encoding: gzip, deflate, br\r\n";
  const auto tag = client.tags.find(path);
  if (client.revalidate && tag != client.tags.end()) headers += "If-None-Match: " + tag->second + "\r\n";
  Answer answer = fetchAnswer(client.fd, path, headers);
  if (answer.status == 200) client.tags[path] = std::string(headerValue(answer.head, "etag"));
  if (tally != nullptr) {
    tally->bytes += answer.wireBytes;
    ++tally->requests;
    if (answer.status == 304) ++tally->notModified;
    if (answer.status != 200 && answer.status != 304) tally->failed = true;
  }
  return answer;
}

std::string fieldOf(const std::string& json, std::string_view key) {
  // Built by appends: GCC 12 warns falsely (-Wrestrict) on a literal + std::string here.
  std::string quoted(1, '"');
  quoted += key;
  quoted += "\":\"";
  const auto at = json.find(quoted);
  if (at == std::string::npos) return {};
  const auto from = at + quoted.size();
  return json.substr(from, json.find('"', from) - from);
}

void readCharts(PageClient& client, const std::string& symbol, Tally* tally) {
  pageGet(client, "/api/kline/" + symbol + "?days=100", tally);
  pageGet(client, "/api/indicators/" + symbol + "?days=100", tally);
}

// The live reload: the list, the charts when the selected stock's row moved, the stock. The
// page tells the move from the list's update_time; the stock's own answer (small, never
// compressed) carries the same field.
void pollOnce(PageClient& client, const std::string& symbol, std::string& updated, Tally* tally) {
  pageGet(client, "/api/stocks", tally);
  const Answer stock = pageGet(client, "/api/stock/" + symbol, tally);
  if (stock.status == 304) return;
  const std::string now = fieldOf(stock.body, "update_time");
  if (now.empty() && tally != nullptr) tally->failed = true;
  if (now != updated) readCharts(client, symbol, tally);
  updated = now;
}

void pollingPage(int port, bool gzip, bool revalidate, const std::string& symbol,
                 Clock::time_point start, Clock::time_point end, Tally& tally) {
  PageClient client{connectLoopback(port), gzip, revalidate, {}};
  if (client.fd < 0) {
    tally.failed = true;
    return;
  }
  std::string updated;
  pollOnce(client, symbol, updated, nullptr);
  readCharts(client, symbol, nullptr);
  for (auto at = start + kPollEvery; at <= end; at += kPollEvery) {
    std::this_thread::sleep_until(at);
    pollOnce(client, symbol, updated, &tally);
  }
  ::close(client.fd);
}

void streamingPage(int port, const std::string& symbol, Clock::time_point start,
                   Clock::time_point end, Tally& tally, Tally& chartTally) {
  PageClient charts{connectLoopback(port), true, true, {}};
  const int fd = connectLoopback(port);
  if (fd < 0 || charts.fd < 0) {
    tally.failed = true;
    return;
  }
  readCharts(charts, symbol, nullptr);
  constexpr std::string_view kRequest =
      "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  // Woken every 100 ms to see the span's end.
  timeval tick{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  EventReader reader;
  char chunk[65536];
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      tally.failed = true;
      break;
    }
    if (got < 0) continue;
    const bool measuring = Clock::now() >= start;
    // The head (and the retry before the span) belong to the page's load.
    if (measuring && reader.headRead) tally.bytes += static_cast<std::size_t>(got);
    for (const StreamEvent& event : feedEvents(reader, std::string_view(chunk, static_cast<std::size_t>(got)))) {
      if (!measuring) continue;
      ++tally.events;
      if (event.name == "stock" && fieldOf(event.data, "symbol") == symbol) readCharts(charts, symbol, &chartTally);
    }
    if (reader.headRead && reader.status != 200) {
      tally.failed = true;
      break;
    }
  }
  ::close(fd);
  ::close(charts.fd);
}

void refresher(int port, const std::vector<std::string>& symbols, std::chrono::milliseconds every,
               Clock::time_point start, Clock::time_point end, std::atomic<std::size_t>& done,
               std::atomic<bool>& failed) {
  const int fd = connectLoopback(port);
  std::string body;
  std::size_t k = 0;
  for (auto at = start; at < end; at += every, ++k) {
    std::this_thread::sleep_until(at);
    if (exchange(fd, "/api/refresh/" + symbols[k % symbols.size()], body) == 200) {
      ++done;
    } else {
      failed = true;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT SECONDS REFRESH_MS SELECTED SYMBOLS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto span = std::chrono::seconds(std::atol(argv[2]));
  const auto every = std::chrono::milliseconds(std::atol(argv[3]));
  const std::string selected = argv[4];
  std::vector<std::string> symbols;
  std::stringstream list(argv[5]);
  for (std::string s; std::getline(list, s, ',');) {
    if (!s.empty()) symbols.push_back(s);
  }
  if (symbols.empty() || every.count() <= 0) {
    std::fprintf(stderr, "no symbols, or no refresh interval\n");
    return 2;
  }

  // Time for every page's own load before the span starts.
  const Clock::time_point start = Clock::now() + std::chrono::seconds(3);
  const Clock::time_point end = start + span;
  struct Page {
    const char* name;
    bool gzip;
    bool revalidate;
  };
  const Page polling[] = {
      {"poll", false, false},
      {"poll_revalidate", false, true},
      {"poll_gzip", true, false},
      {"poll_gzip_revalidate", true, true},
  };
  constexpr std::size_t kPolling = std::size(polling);
  // The stream's own bytes, then the charts the stream page reads on its events.
  std::vector<Tally> tallies(kPolling + 2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kPolling; ++i) {
    threads.emplace_back(pollingPage, port, polling[i].gzip, polling[i].revalidate, std::cref(selected),
                         start, end, std::ref(tallies[i]));
  }
  threads.emplace_back(streamingPage, port, std::cref(selected), start, end, std::ref(tallies[kPolling]),
                       std::ref(tallies[kPolling + 1]));
  std::atomic<std::size_t> refreshed{0};
  std::atomic<bool> refreshFailed{false};
  threads.emplace_back(refresher, port, std::cref(symbols), every, start, end, std::ref(refreshed),
                       std::ref(refreshFailed));
  for (std::thread& t : threads) t.join();

  bool failed = refreshFailed;
  std::printf("refreshes %zu\n", refreshed.load());
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const Tally& t = tallies[i];
    const char* name = i < kPolling ? polling[i].name : i == kPolling ? "stream" : "stream_charts";
    std::printf("%s %zu %zu %zu %zu\n", name, t.bytes, t.requests, t.notModified, t.events);
    if (t.failed) {
      std::fprintf(stderr, "%s: a request failed or the stream ended\n", name);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
