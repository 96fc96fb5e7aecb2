// The change stream over real connections: its head and first retry, an event
// per stored refresh carrying the row as /api/stocks writes it, the resync
// after a reconnect that may have missed events, the comment in quiet times,
// the place limit, the queue bound, the idle timeout's exemption and the stop's
// last retry. Heartbeats and retries are shortened (STOCK_TEST_LIMITS), so what
// is checked is the order of what arrives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/http/stream_hub.h"
#include "tests/support/event_stream_client.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/raw_connection.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;

std::string streamLimits(std::string_view heartbeat = "10000") {
  return "stream_heartbeat=" + std::string(heartbeat) + ",stream_retry=700";
}

// A service with the stream's test limits and the environment given.
ServiceOptions streamService(std::vector<std::pair<std::string, std::string>> environment = {},
                             std::string_view heartbeat = "10000", bool admin = false) {
  ServiceOptions options;
  options.environment = std::move(environment);
  options.environment.emplace_back("STOCK_TEST_LIMITS", streamLimits(heartbeat));
  options.adminPort = admin;
  return options;
}

TEST(Stream, EachStoredRefreshArrivesAsTheListWritesItAndFailedOnesNot) {
  TestService svc(streamService());
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream a(svc.port());
  Stream b(svc.port());
  // The first retry comes with the head: the client knows its wait before
  // anything else.
  ASSERT_TRUE(a.readOpening());
  ASSERT_TRUE(b.readOpening());
  EXPECT_TRUE(a.head().starts_with("HTTP/1.1 200 OK\r\n")) << a.got;
  EXPECT_NE(a.head().find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(a.head().find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(a.head().find("Content-Length"), std::string::npos);
  EXPECT_EQ(a.blocks()[0].retry, "700");

  // Refused before anything is stored: no event.
  EXPECT_EQ(httpGet(svc.port(), "/api/refresh/" + std::string(65, 'X')).status, 400);
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200);
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/MSFT").status, 200);
  ASSERT_TRUE(a.readEvents("stock", 2)) << a.got;
  ASSERT_TRUE(b.readEvents("stock", 2)) << b.got;
  const HttpReply list = httpGet(svc.port(), "/api/stocks");
  ASSERT_EQ(list.status, 200);

  std::vector<Block> events;
  for (const Block& e : a.blocks()) {
    if (!e.event.empty()) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 2u) << a.got;
  for (const auto& [e, symbol] : {std::pair{events[0], "AAPL"}, std::pair{events[1], "MSFT"}}) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(e.event, "stock");
    // The row as the list has it, byte for byte: an element of the list's text.
    EXPECT_NE(list.body.find(e.data), std::string::npos) << e.data << "\n" << list.body;
    EXPECT_TRUE(e.data.starts_with("{\"id\":")) << e.data;
    EXPECT_NE(e.data.find("\"symbol\":\"" + std::string(symbol) + "\""), std::string::npos);
  }
  // The ids order the events, and every stream is given the same ones.
  const auto first = events[0].id;
  const auto second = events[1].id;
  const auto dash = first.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(first.substr(0, dash), second.substr(0, second.find('-')));
  EXPECT_LT(std::stoull(first.substr(dash + 1)), std::stoull(second.substr(dash + 1)));
  std::vector<std::string> bIds;
  for (const Block& e : b.blocks()) {
    if (!e.event.empty()) bIds.push_back(e.id);
  }
  EXPECT_EQ(bIds, (std::vector<std::string>{first, second}));
}

TEST(Stream, ARefreshThatFailsPartWayPublishesNothingThoughItsQuoteWasStored) {
  TestService svc(streamService());
  ASSERT_TRUE(svc.start()) << svc.log();
  // The candles of BAD are refused; its stocks row is written before them, and
  // kept.
  execSql(svc.db(), perBackend("CREATE TRIGGER refuse BEFORE INSERT ON klines WHEN NEW.symbol = "
                               "'BAD' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                               "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
                               "IF NEW.symbol = 'BAD' THEN RAISE EXCEPTION 'refused'; END IF; "
                               "RETURN NEW; END $$ LANGUAGE plpgsql; "
                               "CREATE TRIGGER refuse BEFORE INSERT ON klines FOR EACH ROW "
                               "EXECUTE FUNCTION refuse();"));
  Stream s(svc.port());
  ASSERT_TRUE(s.readOpening());
  EXPECT_EQ(httpGet(svc.port(), "/api/refresh/BAD").status, 500);
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/GOOD").status, 200);
  ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;
  // An event of BAD's would come from the change watcher's later look at the tables, and
  // nothing marks that it will not: this is a time.
  s.readUntil([](const auto&) { return false; }, 300ms);
  EXPECT_EQ(countEvents(s.blocks(), "stock"), 1u) << s.got;
  EXPECT_EQ(s.got.find("\"BAD\""), std::string::npos) << s.got;
  EXPECT_NE(s.got.find("\"GOOD\""), std::string::npos) << s.got;
}

// Three processes on one database (the file in their shared folder, or one
// PostgreSQL database): a refresh stored by any of them reaches the streams of
// all three, once each.
TEST(Stream, ARefreshOnOneOfThreeProcessesSharingTheDatabaseReachesEveryStreamOnce) {
  std::string pattern = (std::filesystem::temp_directory_path() / "stock-stream-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path work = pattern;
  const std::string database = "stream_" + std::to_string(::getpid());
  const std::string databaseUrl = usingPostgres() ? createRunDatabase(database) : "";
  std::vector<std::unique_ptr<TestService>> procs;
  for (int i = 0; i < 3; ++i) {
    ServiceOptions o = streamService();
    o.workDir = work;
    if (usingPostgres()) o.environment.emplace_back("DATABASE_URL", databaseUrl);
    procs.push_back(std::make_unique<TestService>(o));
    ASSERT_TRUE(procs.back()->start()) << procs.back()->log();
  }
  std::vector<std::unique_ptr<Stream>> streams;
  for (auto& p : procs) {
    streams.push_back(std::make_unique<Stream>(p->port()));
    ASSERT_TRUE(streams.back()->readOpening());
  }
  // One refresh at a time, each from another process, each awaited on every
  // stream: the events carry the row as the list writes it right after.
  const std::pair<int, std::string> refreshes[] = {{0, "ONE"}, {2, "TWO"}, {1, "ONE"}};
  std::vector<std::string> rows;
  for (std::size_t n = 0; n < std::size(refreshes); ++n) {
    const auto& [proc, symbol] = refreshes[n];
    SCOPED_TRACE("refresh " + std::to_string(n) + " of " + symbol);
    ASSERT_EQ(
        httpGet(procs[static_cast<std::size_t>(proc)]->port(), "/api/refresh/" + symbol).status,
        200);
    const std::string list =
        httpGet(procs[(static_cast<std::size_t>(proc) + 1) % 3]->port(), "/api/stocks").body;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE("stream on process " + std::to_string(i));
      Stream& s = *streams[i];
      ASSERT_TRUE(s.readEvents("stock", n + 1)) << s.got;
      const auto blocks = s.blocks();
      const Block& last = blocks.back();
      EXPECT_EQ(symbolOf(last.data), symbol) << s.got;
      EXPECT_NE(list.find(last.data), std::string::npos) << last.data << " not in " << list;
    }
  }
  // Time for a second sighting of any of them (the watcher's, after the
  // process's own).
  for (auto& s : streams) {
    s->readUntil([](const auto&) { return false; }, 400ms);
    EXPECT_EQ(countEvents(s->blocks(), "stock"), std::size(refreshes)) << s->got;
  }
  procs.clear();
  std::filesystem::remove_all(work);
  if (usingPostgres()) dropRunDatabase(database);
}

// A serving thread wakes its own streams, once per burst: streams on every thread (three per
// core the service may use, handed round the threads in turn) each get every event of a
// burst of concurrent refreshes, once, in the order of their ids.
TEST(Stream, EveryStreamOnEveryServingThreadGetsEachEventOfABurstOnceInOrder) {
  TestService svc(streamService());
  ASSERT_TRUE(svc.start()) << svc.log();
  cpu_set_t cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  const int threads = CPU_COUNT(&cores);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 3 * threads; ++i) {
    streams.push_back(std::make_unique<Stream>(svc.port()));
    ASSERT_TRUE(streams.back()->readOpening()) << i;
  }
  constexpr int kSymbols = 24;
  std::vector<std::jthread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kSymbols; i += 4) {
        if (httpGet(svc.port(), "/api/refresh/BURST" + std::to_string(i)).status == 200) ++ok;
      }
    });
  }
  clients.clear();
  ASSERT_EQ(ok.load(), kSymbols) << svc.log();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    Stream& s = *streams[i];
    ASSERT_TRUE(s.readEvents("stock", kSymbols)) << s.got;
    std::set<std::string> symbols;
    unsigned long long last = 0;
    for (const Block& b : s.blocks()) {
      if (b.event != "stock") continue;
      symbols.insert(symbolOf(b.data));
      // EPOCH-SEQ, the epoch the process's own.
      const auto dash = b.id.find('-');
      ASSERT_NE(dash, std::string::npos) << b.id;
      const unsigned long long sequence = std::stoull(b.id.substr(dash + 1));
      EXPECT_GT(sequence, last) << b.id;
      last = sequence;
    }
    EXPECT_EQ(symbols.size(), static_cast<std::size_t>(kSymbols));
    EXPECT_EQ(countEvents(s.blocks(), "stock"), static_cast<std::size_t>(kSymbols));
  }
}

TEST(Stream, HeadIsAnsweredWithTheHeadAlone) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream head(svc.port(), {}, 0, "HEAD");
  head.readUntil([](const auto&) { return false; }, 5s);
  EXPECT_TRUE(head.closed);
  EXPECT_TRUE(head.got.starts_with("HTTP/1.1 200 OK\r\n")) << head.got;
  EXPECT_TRUE(head.got.ends_with("\r\n\r\n")) << head.got;
}

TEST(Stream, AReconnectThatMayHaveMissedEventsIsToldToResync) {
  TestService svc(streamService());
  ASSERT_TRUE(svc.start()) << svc.log();
  std::string seen;
  {
    Stream s(svc.port());
    // Opened before the refresh: the stream has joined once its first block is out.
    ASSERT_TRUE(s.readOpening());
    ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200);
    ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;
    seen = s.blocks().back().id;
  }
  std::string older;
  {
    Stream s(svc.port(), "Last-Event-ID: " + seen + "\r\n");
    ASSERT_TRUE(s.readOpening());
    ASSERT_EQ(httpGet(svc.port(), "/api/refresh/MSFT").status, 200);
    ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;
    EXPECT_EQ(countEvents(s.blocks(), "resync"), 0u) << s.got;  // it had seen the latest
  }
  const struct {
    std::string header;
    bool resync;
  } cases[] = {
      {"", false},                                // a first connection: nothing to miss
      {"Last-Event-ID: " + seen + "\r\n", true},  // MSFT came after it
      {"Last-Event-ID: 1-1\r\n", true},           // another process's numbering
      {"Last-Event-ID: not-ours\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Stream s(svc.port(), c.header);
    ASSERT_TRUE(s.readOpening());
    ASSERT_EQ(httpGet(svc.port(), "/api/refresh/IBM").status, 200);
    ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;
    const auto blocks = s.blocks();
    EXPECT_EQ(countEvents(blocks, "resync"), c.resync ? 1u : 0u) << s.got;
    if (c.resync) {
      // Before the event, with an id that a reconnect after it names as the
      // latest seen.
      std::size_t at = 0;
      while (blocks[at].event.empty()) ++at;
      EXPECT_EQ(blocks[at].event, "resync");
      EXPECT_EQ(blocks[at].data, "{}");
      EXPECT_FALSE(blocks[at].id.empty());
    }
  }
}

TEST(Stream, QuietStreamsGetACommentAndOutliveTheIdleTimeout) {
  TestService svc(streamService({{"IDLE_TIMEOUT", "0.3"}}, "300"));
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream s(svc.port());
  auto comments = [](const std::vector<Block>& blocks) {
    std::size_t n = 0;
    for (const Block& b : blocks) n += b.comment ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(s.readUntil([&](const auto& b) { return comments(b) >= 3; })) << s.got;
  EXPECT_FALSE(s.closed);
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200);
  EXPECT_TRUE(s.readEvents("stock", 1)) << s.got;
}

TEST(Stream, AQuietStreamIsNotClosedByTheIdleTimeout) {
  // Comments far apart: only the exemption keeps the stream open past
  // IDLE_TIMEOUT.
  TestService svc(streamService({{"IDLE_TIMEOUT", "0.3"}}, "60000"));
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream s(svc.port());
  ASSERT_TRUE(s.readOpening());
  s.readUntil([](const auto&) { return false; }, 1500ms);
  ASSERT_FALSE(s.closed) << s.got;
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200);
  EXPECT_TRUE(s.readEvents("stock", 1)) << s.got;
}

double metric(int admin, const std::string& series) {
  return metricSample(httpGet(admin, "/metrics").body, series);
}

// The metric's value once it is expected, or what it is after 10 s of waiting for it.
double settledMetric(int adminPort, const std::string& name, double expected) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (metric(adminPort, name) != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return metric(adminPort, name);
}

TEST(Stream, PastTheLimitA503AndTheMetricsCountStreamsAndEvents) {
  TestService svc(streamService({{"STREAM_LIMIT", "2"}}, "10000", /*admin=*/true));
  ASSERT_TRUE(svc.start()) << svc.log();
  auto a = std::make_unique<Stream>(svc.port());
  Stream b(svc.port());
  ASSERT_TRUE(a->readOpening());
  ASSERT_TRUE(b.readOpening());
  const HttpReply full = httpGet(svc.port(), "/api/stream");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.header("Retry-After"), "5");
  EXPECT_EQ(metric(svc.adminPort(), "stock_dashboard_open_streams"), 2);
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200);
  ASSERT_TRUE(a->readEvents("stock", 1));
  ASSERT_TRUE(b.readEvents("stock", 1));
  // Counted once the write is done, which the client may see first.
  EXPECT_EQ(settledMetric(svc.adminPort(), "stock_dashboard_stream_events_sent_total", 2), 2);

  // A client that goes gives its place back without waiting for a comment to
  // find it gone.
  a.reset();
  EXPECT_EQ(settledMetric(svc.adminPort(), "stock_dashboard_open_streams", 1), 1);
  Stream c(svc.port());
  EXPECT_TRUE(c.readOpening()) << c.got;
  EXPECT_TRUE(c.head().starts_with("HTTP/1.1 200 OK")) << c.got;
}

bool connectionClosed(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Counts the events a stream's bytes announce as they arrive, without keeping
// them.
struct EventCounter {
  std::string tail = "\n";  // what came before ended a block
  std::size_t events = 0;
  void add(std::string_view bytes) {
    static constexpr std::string_view kMark = "\nevent: stock\n";
    tail += bytes;
    for (auto at = tail.find(kMark); at != std::string::npos; at = tail.find(kMark, at + 1)) {
      ++events;
    }
    tail.erase(0, tail.size() > kMark.size() ? tail.size() - kMark.size() + 1 : 0);
  }
};

// The service's queue bound, in events (kStreamQueueEvents).
constexpr std::size_t kQueueBound = 1024;

// Refreshes from four connections at once, calling meanwhile() on this thread,
// for as long as more(refreshes stored so far) holds; returns the refreshes
// stored.
std::size_t refreshWhile(int port, const std::function<bool(std::size_t)>& more,
                         const std::function<void()>& meanwhile) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> stored{0};
  std::vector<std::thread> refreshers;
  for (int t = 0; t < 4; ++t) {
    refreshers.emplace_back([&, t] {
      HttpConnection http(port);
      for (int i = 0; !done.load(); ++i) {
        const auto r = http.request(
            "GET", "/api/refresh/S" + std::to_string(t) + "_" + std::to_string(i % 50));
        if (r.status != 200) break;
        stored.fetch_add(1);
      }
    });
  }
  while (more(stored.load())) meanwhile();
  done = true;
  for (auto& t : refreshers) t.join();
  return stored.load();
}

TEST(Stream, AStreamThatNeverReadsIsClosedPastItsQueueWhileAReaderGetsEveryEvent) {
  // The send watch left out of it (a rate of one byte a second over an hour):
  // what closes the stream is the queue's bound.
  TestService svc(streamService({{"SEND_TIMEOUT", "3600"}, {"SEND_MIN_RATE", "1"}}, "10000",
                                /*admin=*/true));
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream stuck(svc.port(), {}, /*receiveBuffer=*/4096);
  Stream reader(svc.port());
  ASSERT_TRUE(reader.readOpening());
  // The reader reads all along, or it would fall behind as well.
  EventCounter read;
  const auto until = std::chrono::steady_clock::now() + 120s;
  const std::size_t stored = refreshWhile(
      svc.port(),
      [&](std::size_t) {
        return !connectionClosed(stuck.conn.fd()) && std::chrono::steady_clock::now() < until;
      },
      [&] { read.add(reader.conn.receive(50ms, [](std::string_view) { return false; }).bytes); });
  EXPECT_TRUE(connectionClosed(stuck.conn.fd())) << stored << " refreshes";
  // It held the kernel's buffers' worth and then the bound: more than the bound
  // in all.
  EXPECT_GT(stored, kQueueBound);
  const auto last = std::chrono::steady_clock::now() + 20s;
  while (read.events < stored && std::chrono::steady_clock::now() < last) {
    const auto r = reader.conn.receive(200ms, [](std::string_view) { return false; });
    read.add(r.bytes);
    if (r.closed) break;
  }
  EXPECT_EQ(read.events, stored);
  EXPECT_EQ(metric(svc.adminPort(), "stock_dashboard_open_streams"), 1);
}

TEST(Stream, AStreamSlowerThanTheMinimumSendRateIsCutWithItsQueueFarFromFull) {
  // A second's window at a megabyte a second. The queue never reaches its
  // bound: the kernel takes some 64 KiB of the stream (its unsent bound, two
  // hundred-odd events), then the write waits, and the refreshes stop with a
  // few hundred events queued behind it.
  TestService svc(streamService({{"SEND_TIMEOUT", "1"}, {"SEND_MIN_RATE", "1000000"}}));
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream stuck(svc.port(), {}, /*receiveBuffer=*/4096);
  ASSERT_TRUE(stuck.conn.fd() >= 0);
  const std::size_t stored = refreshWhile(
      svc.port(), [](std::size_t n) { return n < 700; }, [] { std::this_thread::sleep_for(10ms); });
  ASSERT_GE(stored, 700u);
  // A kernel that took every event so far leaves no write waiting to be watched: a refresh
  // now and then makes the next one, still far below the queue's bound however long the wait.
  std::size_t more = 0;
  const auto until = std::chrono::steady_clock::now() + 15s;
  HttpConnection http(svc.port());
  while (!connectionClosed(stuck.conn.fd()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    if (http.request("GET", "/api/refresh/LATE" + std::to_string(more)).status == 200) ++more;
  }
  EXPECT_TRUE(connectionClosed(stuck.conn.fd()));
  EXPECT_LT(stored + more, kStreamQueueEvents) << "the queue's bound may have closed it";
}

TEST(Stream, TheStopEndsEveryStreamWithALastRetry) {
  TestService svc(streamService());
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream a(svc.port());
  Stream b(svc.port());
  ASSERT_TRUE(a.readOpening());
  ASSERT_TRUE(b.readOpening());
  svc.signal(SIGTERM);
  for (Stream* s : {&a, &b}) {
    s->readUntil([](const auto&) { return false; }, 10s);
    EXPECT_TRUE(s->closed) << s->got;
    const auto blocks = s->blocks();
    ASSERT_GE(blocks.size(), 2u) << s->got;
    EXPECT_FALSE(blocks.back().retry.empty()) << s->got;
    EXPECT_GE(std::stoi(blocks.back().retry), 700) << s->got;
  }
  // With its streams ended the stop has nothing left to wait for.
  EXPECT_EQ(svc.waitExit(10s), 0) << svc.log();
}

}  // namespace
