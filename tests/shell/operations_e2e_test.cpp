// What operators rely on: the admin port's probes and metrics, the stop on SIGTERM, the other
// signals, the access log, and a log that neither blocks nor kills the process when standard
// error stops taking lines, each against the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/raw_connection.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Environment = std::vector<std::pair<std::string, std::string>>;

// A service with an admin port, and further settings.
struct Operated {
  TestService svc;
  int admin = 0;  // once started
  explicit Operated(Environment env = {}, bool stderrPipe = false)
      : svc([&] {
          ServiceOptions o;
          o.environment = std::move(env);
          o.adminPort = true;
          o.stderrPipe = stderrPipe;
          return o;
        }()) {}
  bool start() {
    const bool started = svc.start();
    admin = svc.adminPort();
    return started;
  }
};

// One GET on a connection of its own, answered within `within` or not at all (status 0): a
// server stuck writing its log would keep the test waiting for ever.
HttpReply getWithin(int port, const std::string& target, std::chrono::milliseconds within) {
  RawConnection c(port);
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return {};
  bool complete = false;
  const auto replies = splitReplies(c.receiveUntilClosed(within).bytes, complete);
  return replies.empty() ? HttpReply{} : replies.front();
}

double droppedLogLines(int admin) {
  return metricSample(getWithin(admin, "/metrics", 5s).body,
                      "stock_dashboard_log_lines_dropped_total");
}

TEST(AdminPort, ProbesAndMetricsAnswerThereAndNothingElseDoes) {
  Operated op;
  ASSERT_TRUE(op.start()) << op.svc.log();
  ASSERT_TRUE(canConnect(op.admin));
  const int port = op.svc.port();
  ASSERT_EQ(httpGet(port, "/api/refresh/AAPL").status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(httpGet(port, "/api/stocks").status, 200);
  ASSERT_EQ(httpGet(port, "/api/stock/NONE").status, 404);
  ASSERT_EQ(httpGet(port, "/api/stock").status, 301);

  const struct {
    const char* path;
    int status;
    const char* body;
  } probes[] = {
      {"/livez", 200, "ok\n"},
      {"/readyz", 200, "ok\n"},
      {"/", 404, "404 page not found\n"},
      {"/api/stocks", 404, "404 page not found\n"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.path);
    const HttpReply r = httpGet(op.admin, p.path);
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.body, p.body);
  }
  // The main port keeps its routes: /livez there is the page.
  EXPECT_EQ(httpGet(port, "/livez").header("Content-Type"), "text/html; charset=utf-8");

  const HttpReply m = httpGet(op.admin, "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const struct {
    std::string series;
    double value;
  } expected[] = {
      {R"(stock_dashboard_http_requests_total{route="/api/stocks",status="200"})", 3},
      {R"(stock_dashboard_http_requests_total{route="/api/stock/",status="404"})", 1},
      {R"(stock_dashboard_http_requests_total{route="redirect",status="301"})", 1},
      {R"(stock_dashboard_http_request_duration_seconds_count{route="/api/stocks"})", 3},
      {R"(stock_dashboard_refreshes_total{result="stored"})", 1},
      {R"(stock_dashboard_refreshes_total{result="unknown"})", 0},
      {R"(stock_dashboard_refreshes_total{result="failed"})", 0},
      {R"(stock_dashboard_refreshes_total{result="abandoned"})", 0},
      {R"(stock_dashboard_database_errors_total)", 0},
      {R"(stock_dashboard_log_lines_dropped_total)", 0},
      {perBackend(R"(stock_dashboard_build_info{backend="sqlite",version="0.3.0"})",
                  R"(stock_dashboard_build_info{backend="postgres",version="0.3.0"})"), 1},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(metricSample(m.body, e.series), e.value) << m.body;
  }
  EXPECT_GT(metricSample(m.body, "process_start_time_seconds"), 1.7e9);
  EXPECT_GE(metricSample(m.body, "stock_dashboard_open_connections"), 0);
  // Counts go on from where the last scrape left them.
  ASSERT_EQ(httpGet(port, "/api/stocks").status, 200);
  EXPECT_EQ(metricSample(httpGet(op.admin, "/metrics").body,
                   R"(stock_dashboard_http_requests_total{route="/api/stocks",status="200"})"),
            4);
}

TEST(AdminPort, ReadinessFailsWithTheDatabasesTextAndATakenPortIsFatal) {
  {
    Operated op;
    ASSERT_TRUE(op.start()) << op.svc.log();
    execSql(op.svc.db(), "DROP TABLE stocks;");
    const HttpReply r = httpGet(op.admin, "/readyz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, perBackend("no such table: stocks\n", "relation \"stocks\" does not exist\n"));
    EXPECT_EQ(httpGet(op.admin, "/livez").status, 200);
  }
  TestService holder;
  ASSERT_TRUE(holder.start()) << holder.log();
  ServiceOptions o;
  o.environment.emplace_back("ADMIN_PORT", std::to_string(holder.port()));
  TestService svc(o);
  svc.launch();
  EXPECT_EQ(svc.waitExit(10s), 1);
  // On its address, loopback unless ADMIN_ADDR says otherwise.
  EXPECT_NE(svc.log().find("listen tcp 127.0.0.1:" + std::to_string(holder.port()) +
                           ": bind: address already in use"),
            std::string::npos)
      << svc.log();
}

// The times a line holding text is in the log once it holds wanted of them, or after 5 s.
int linesWith(const TestService& svc, const std::string& text, int wanted) {
  int found = 0;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    const std::string log = svc.log();
    found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    if (found >= wanted) break;
  }
  return found;
}

// SIGTERM: readiness fails at once, the main port answers with Connection: close through the
// delay, then stops taking connections; a request begun before the signal is answered; the
// process ends with its log line and status 0.
TEST(Stop, ASignalDrainsTheServiceAndASecondEndsItAtOnce) {
  // The stop's bound far off (10 min): a connection that held the stop would keep the
  // process past the wait for its exit below.
  Operated op(Environment{{"SHUTDOWN_DELAY", "2"}, {"STOCK_TEST_LIMITS", "stop_bound=600000"}});
  ASSERT_TRUE(op.start()) << op.svc.log();
  const int port = op.svc.port();
  HttpConnection idle(port);
  ASSERT_EQ(idle.request("GET", "/api/stocks").status, 200);
  // Half a request, finished after the signal.
  RawConnection half(port);
  ASSERT_TRUE(half.send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n"));

  const auto signalled = Clock::now();
  op.svc.signal(SIGTERM);
  // Its line is logged once readiness has been turned off.
  ASSERT_EQ(linesWith(op.svc, "⏳ 收到 SIGTERM, 开始停止", 1), 1) << op.svc.log();
  const HttpReply ready = httpGet(op.admin, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "stopping\n");
  const HttpReply during = httpGet(port, "/api/stocks");
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.header("Connection"), "close");
  ASSERT_TRUE(half.send("\r\n"));
  const std::string answered = half.receiveUntilClosed(5s).bytes;
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK")) << answered;
  EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;

  const auto status = op.svc.waitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Not before the delay; and the kept-alive connection, quiet since before the signal, was
  // closed with the listener: it did not hold the stop to its bound.
  EXPECT_GE(Clock::now() - signalled, 2s);
  EXPECT_FALSE(canConnect(port));
  EXPECT_NE(op.svc.log().find("🛑 服务器已停止"), std::string::npos) << op.svc.log();

  // With a long delay, the second signal does not wait for it.
  Operated again(Environment{{"SHUTDOWN_DELAY", "60"}});
  ASSERT_TRUE(again.svc.start()) << again.svc.log();
  again.svc.signal(SIGINT);
  // The second is waited for once the first's line is logged.
  ASSERT_EQ(linesWith(again.svc, "⏳ 收到 SIGINT, 开始停止", 1), 1) << again.svc.log();
  again.svc.signal(SIGINT);
  const auto second = again.svc.waitExit(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 1);
}

// What operators send besides SIGTERM: SIGHUP and SIGUSR2 are ignored with a line in the log
// (SIGUSR2 ended the process on the spot), SIGUSR1 writes the status and the service goes on,
// SIGQUIT stops it as SIGTERM does.
TEST(Signals, HangUpAndUser2AreIgnoredUser1LogsTheStatusAndQuitStopsGracefully) {
  Operated op(Environment{{"SHUTDOWN_DELAY", "1"}});
  ASSERT_TRUE(op.start()) << op.svc.log();
  const int port = op.svc.port();
  ASSERT_EQ(httpGet(port, "/api/refresh/AAPL").status, 200);
  ASSERT_EQ(httpGet(port, "/api/stock/").status, 400);
  ASSERT_TRUE(rawExchange(port, "BREW /pot HTCPCP/1.0\r\n\r\n").starts_with("HTTP/1.1 400"));
  HttpConnection first(port);
  HttpConnection second(port);
  ASSERT_EQ(first.request("GET", "/api/stocks").status, 200);
  ASSERT_EQ(second.request("GET", "/api/stocks").status, 200);
  // The other connections have ended once the metrics count these two alone.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (metricSample(httpGet(op.admin, "/metrics").body, "stock_dashboard_open_connections") == 2) break;
  }

  op.svc.signal(SIGHUP);
  EXPECT_EQ(linesWith(op.svc, "收到 SIGHUP, 已忽略", 1), 1) << op.svc.log();
  op.svc.signal(SIGUSR2);
  EXPECT_EQ(linesWith(op.svc, "收到 SIGUSR2, 已忽略", 1), 1) << op.svc.log();
  EXPECT_EQ(first.request("GET", "/api/stocks").status, 200);

  for (int i = 1; i <= 2; ++i) {
    op.svc.signal(SIGUSR1);
    ASSERT_EQ(linesWith(op.svc, "📊 状态: ", i), i) << op.svc.log();
  }
  EXPECT_EQ(second.request("GET", "/api/stocks").status, 200);
  // Both lines count what was done before either: the refresh and four other answers, one
  // rejection; the connections are the two kept alive. (The answers not yet sent may still
  // count the admin port's last one, whose memory goes a moment after its client has it.)
  const std::string status = "📊 状态: 连接 2, 已答请求 5, 拒绝 1, 刷新成功 1, 刷新失败 0, "
                             "数据库错误 0, 待发答复 ";
  EXPECT_EQ(linesWith(op.svc, status, 2), 2) << op.svc.log();

  op.svc.signal(SIGQUIT);
  ASSERT_EQ(linesWith(op.svc, "⏳ 收到 SIGQUIT, 开始停止", 1), 1) << op.svc.log();
  EXPECT_EQ(httpGet(op.admin, "/readyz").status, 503);
  EXPECT_EQ(httpGet(port, "/api/stocks").header("Connection"), "close");
  const auto exit = op.svc.waitExit(15s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
  EXPECT_NE(op.svc.log().find("⏳ 收到 SIGQUIT, 开始停止"), std::string::npos) << op.svc.log();
  EXPECT_NE(op.svc.log().find("🛑 服务器已停止"), std::string::npos) << op.svc.log();
}

TEST(AccessLog, OneLinePerRequestWhenAskedForAndNoneByDefault) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "ACCESS_LOG=1" : "unset");
    ServiceOptions o;
    if (on) o.environment.emplace_back("ACCESS_LOG", "1");
    TestService svc(o);
    ASSERT_TRUE(svc.start()) << svc.log();
    ASSERT_EQ(httpGet(svc.port(), "/api/search?q=%25x").status, 200);
    ASSERT_EQ(httpGet(svc.port(), "/api/stock/").status, 400);
    // Each thread writes its own lines, a few times a second, so the two may come in either
    // order. Switched on, they are waited for; switched off, no line marks that a write
    // would have come by now, so the wait is the writers' period several times over.
    const std::regex lines[] = {
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 GET /api/search\?q=%25x 200 5 \d+us\n)"),
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 GET /api/stock/ 400 25 \d+us\n)")};
    const auto logged = [&] {
      const std::string log = svc.log();
      return std::all_of(std::begin(lines), std::end(lines),
                         [&](const std::regex& line) { return std::regex_search(log, line); });
    };
    if (on) {
      EXPECT_TRUE(waitUntil(logged, 5s)) << svc.log();
    } else {
      std::this_thread::sleep_for(600ms);
      const std::string log = svc.log();
      for (const std::regex& line : lines) EXPECT_FALSE(std::regex_search(log, line)) << log;
    }
  }
}

// Every answer has its line: refused requests with their status and the bytes of the refusal
// sent, the admin port's (a few times a second, and those still held at the stop), a target
// whose bytes are not all text with those escaped, and an answer the client did not take
// whole with the bytes it got and the cut mark.
TEST(AccessLog, RefusedAdminAndCutAnswersHaveTheirLines) {
  Operated op(Environment{{"ACCESS_LOG", "1"}});
  ASSERT_TRUE(op.start()) << op.svc.log();
  const int port = op.svc.port();
  const std::string line = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 )";
  const auto logged = [&](const std::string& rest) {
    const std::regex pattern(line + rest + R"( \d+us\n)");
    const auto deadline = Clock::now() + 5s;
    while (!std::regex_search(op.svc.log(), pattern) && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return std::regex_search(op.svc.log(), pattern);
  };

  const struct {
    std::string request;
    int status;
    std::string shown;  // method and target as the line shows them (a regex)
  } cases[] = {
      {"GET /api/stocks HTTP/1.1\r\n\r\n", 400, "GET /api/stocks"},  // no Host
      {"GET /api/stock/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "GET /api/stock/%zz"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       "GET /x"},
      {"POST /api/refresh/AAPL HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413,
       "POST /api/refresh/AAPL"},
      {"GET \x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400, "- -"},  // no request line to show
      {"GET /api/search?q=\xe8\x82\xa1\xff\"\\ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       200, R"(GET /api/search\?q=股\\xFF\\x22\\x5C)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    bool complete = false;
    const auto replies = splitReplies(rawExchange(port, c.request), complete);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].status, c.status);
    EXPECT_TRUE(logged(c.shown + " " + std::to_string(c.status) + " " +
                       std::to_string(replies[0].body.size())))
        << op.svc.log();
  }

  // A page larger than the sockets' buffers hold, for a client that takes its head and goes.
  const std::size_t pageSize = 8 << 20;
  std::ofstream(op.svc.dir() / "templates" / "index.html") << std::string(pageSize, 'p');
  {
    RawConnection taker(port, 4096);
    ASSERT_TRUE(taker.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = taker.receive(5s, [](std::string_view b) {
      return b.find("\r\n\r\n") != std::string_view::npos;
    });
    ASSERT_TRUE(head.bytes.starts_with("HTTP/1.1 200 OK")) << head.bytes.substr(0, 200);
  }  // closed with the answer unread: reset
  ASSERT_TRUE(logged(R"(GET / 200 \d+!cut)")) << op.svc.log();
  std::smatch cut;
  const std::string log = op.svc.log();
  ASSERT_TRUE(std::regex_search(log, cut, std::regex(R"(GET / 200 (\d+)!cut)")));
  EXPECT_LT(std::stoull(cut[1]), pageSize);
  // Whole, the same answer has no mark.
  ASSERT_EQ(getWithin(port, "/", 10s).body.size(), pageSize);
  EXPECT_TRUE(logged("GET / 200 " + std::to_string(pageSize))) << op.svc.log();

  ASSERT_EQ(getWithin(op.admin, "/livez", 5s).status, 200);
  EXPECT_TRUE(logged("GET /livez 200 3")) << op.svc.log();
  // A line still in the admin thread's hands at the stop is written before the process ends.
  ASSERT_EQ(getWithin(op.admin, "/metrics?last", 5s).status, 200);
  op.svc.signal(SIGTERM);
  ASSERT_EQ(op.svc.waitExit(15s), 0);
  EXPECT_TRUE(logged(R"(GET /metrics\?last 200 \d+)")) << op.svc.log();
}

// Clients asking for the page and the list, one connection per request, until destroyed;
// every answer must come within 5 s. Their targets are long, so each access-log line is
// some 4 KiB and the log's buffer (2 MiB) fills after a few hundred answers.
class LogFlood {
 public:
  LogFlood(int port, int clients) {
    const std::string pad = "?pad=" + std::string(4000, 'x');
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port, i, pad] {
        const std::string target = (i % 2 == 0 ? "/" : "/api/stocks") + pad;
        while (!stop_.load()) {
          const auto start = Clock::now();
          const int status = getWithin(port, target, 5s).status;
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          std::lock_guard<std::mutex> lock(mutex_);
          slowest_ = std::max(slowest_, took);
          if (status != 200) {
            failure_ = "status " + std::to_string(status) + " after " +
                       std::to_string(took.count()) + " ms";
            return;
          }
          answered_.fetch_add(1);
        }
      });
    }
  }
  ~LogFlood() { stop(); }

  // Waits, a minute at most, until `answers` have been answered; false when one failed first.
  bool waitAnswered(long answers) {
    const auto deadline = Clock::now() + 60s;
    while (answered_.load() < answers && Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_.empty()) return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return answered_.load() >= answers;
  }

  // Ends the clients; what went wrong with an answer, empty when nothing did.
  std::string stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    return failure_;
  }
  long answered() const { return answered_.load(); }
  std::chrono::milliseconds slowest() const { return slowest_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string failure_;
  std::atomic<long> answered_{0};
  std::chrono::milliseconds slowest_{0};
  std::vector<std::thread> threads_;
};

// Standard error is the process's, whatever the backend; and one flood at a time is enough
// for a machine that runs other tests beside.
constexpr const char* kSameOnBothBackends = "the log does not depend on the backend";

// Answers whose lines are more than the pipe (64 KiB), the lines waiting (2 MiB) and a batch
// in the writer's hands hold together: some 8 MiB.
constexpr long kOverflowingAnswers = 2000;

// The counts in the log's lines saying how many lines were dropped.
std::vector<unsigned long> dropReports(const std::string& log) {
  static const std::string kReport = " ⚠️ 标准错误输出阻塞, 丢弃了 ";
  std::vector<unsigned long> counts;
  for (std::size_t at = log.find(kReport); at != std::string::npos;
       at = log.find(kReport, at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;  // not written whole yet
    const std::string rest = log.substr(at + kReport.size(), end - at - kReport.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    EXPECT_EQ(rest.substr(digits), " 行日志") << rest;
    counts.push_back(std::stoul(rest.substr(0, digits)));
  }
  return counts;
}

// Standard error a pipe nobody reads, under load with the access log on: the answers keep
// coming, lines are dropped and counted, /readyz says so while they are; with the reader gone
// the process lives on; a reader again learns how many lines were lost, as many as counted.
TEST(LogPipe, AFullOrClosedStandardErrorDropsLinesAndStopsNothing) {
  if (usingPostgres()) GTEST_SKIP() << kSameOnBothBackends;
  // Readiness comes back 2 s after the last drop, not the service's 10 s.
  Operated op(Environment{{"ACCESS_LOG", "1"}, {"STOCK_TEST_LIMITS", "log_drop_window=2000"}},
              /*stderrPipe=*/true);
  ASSERT_TRUE(op.start()) << op.svc.log();
  const int port = op.svc.port();
  {
    LogFlood flood(port, 2);
    ASSERT_TRUE(flood.waitAnswered(kOverflowingAnswers)) << flood.stop();
    EXPECT_GT(droppedLogLines(op.admin), 0);
    const HttpReply ready = getWithin(op.admin, "/readyz", 5s);
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "log lines dropped: standard error is not taking them\n");
    EXPECT_EQ(getWithin(op.admin, "/livez", 5s).status, 200);
    EXPECT_EQ(flood.stop(), "");
    EXPECT_GT(flood.answered(), 0);
    std::cout << "answers with standard error blocked: " << flood.answered()
              << ", the slowest in " << flood.slowest().count() << " ms\n";
  }

  op.svc.closeLogReader();
  // Twice, lines written to the pipe without a reader and refused (counted as dropped):
  // the process has lived through a write that fails and the writer's try after it.
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE("write " + std::to_string(write));
    const double before = droppedLogLines(op.admin);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(getWithin(port, "/api/stocks", 5s).status, 200);
    EXPECT_TRUE(waitUntil([&] { return droppedLogLines(op.admin) > before; }, 10s, 50ms))
        << "the access log's lines were never refused";
  }
  EXPECT_FALSE(op.svc.waitExit(100ms).has_value()) << "the process ended";
  EXPECT_EQ(getWithin(port, "/", 5s).status, 200);

  op.svc.openLogReader();
  const auto reported = [&] {
    unsigned long sum = 0;
    for (const unsigned long n : dropReports(op.svc.log())) sum += n;
    return sum;
  };
  auto deadline = Clock::now() + 20s;
  const auto counted = [&] { return static_cast<unsigned long>(droppedLogLines(op.admin)); };
  while ((reported() == 0 || reported() != counted()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(reported(), 0u);
  EXPECT_EQ(reported(), counted()) << "lines dropped as the log says, and as /metrics counts";

  // Ready again once nothing has been dropped for the window, the reader reading on.
  deadline = Clock::now() + 30s;
  int status = 0;
  while ((status = getWithin(op.admin, "/readyz", 5s).status) != 200 && Clock::now() < deadline) {
    op.svc.log();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 200);
}

// SIGTERM while standard error takes nothing: the stop finishes and the process ends with
// status 0, its last lines given their bounded wait.
TEST(LogPipe, AStopEndsTheProcessThoughStandardErrorIsBlocked) {
  if (usingPostgres()) GTEST_SKIP() << kSameOnBothBackends;
  Operated op(Environment{{"ACCESS_LOG", "1"}}, /*stderrPipe=*/true);
  ASSERT_TRUE(op.start()) << op.svc.log();
  {
    LogFlood flood(op.svc.port(), 2);
    ASSERT_TRUE(flood.waitAnswered(kOverflowingAnswers)) << flood.stop();
    EXPECT_GT(droppedLogLines(op.admin), 0);
    EXPECT_EQ(flood.stop(), "");
  }
  op.svc.signal(SIGTERM);
  EXPECT_EQ(op.svc.waitExit(15s), 0);
}

}  // namespace
