// What operators rely on: the admin port's probes and metrics, the stop on SIGTERM, the other
// signals, and the access log, each against the real executable.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include "tests/reliability/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Environment = std::vector<std::pair<std::string, std::string>>;

// A service with an admin port, and further settings.
struct Operated {
  int admin = freePort();
  TestService svc;
  explicit Operated(Environment env = {})
      : svc([&] {
          ServiceOptions o;
          o.environment = std::move(env);
          o.environment.emplace_back("ADMIN_PORT", std::to_string(admin));
          return o;
        }()) {}
};

TEST(AdminPort, ProbesAndMetricsAnswerThereAndNothingElseDoes) {
  Operated op;
  ASSERT_TRUE(op.svc.start()) << op.svc.log();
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
      {R"(stock_dashboard_refreshes_total{result="failed"})", 0},
      {R"(stock_dashboard_refreshes_total{result="abandoned"})", 0},
      {R"(stock_dashboard_database_errors_total)", 0},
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
    ASSERT_TRUE(op.svc.start()) << op.svc.log();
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

// SIGTERM: readiness fails at once, the main port answers with Connection: close through the
// delay, then stops taking connections; a request begun before the signal is answered; the
// process ends with its log line and status 0.
TEST(Stop, ASignalDrainsTheServiceAndASecondEndsItAtOnce) {
  Operated op(Environment{{"SHUTDOWN_DELAY", "2"}});
  ASSERT_TRUE(op.svc.start()) << op.svc.log();
  const int port = op.svc.port();
  HttpConnection idle(port);
  ASSERT_EQ(idle.request("GET", "/api/stocks").status, 200);
  // Half a request, finished after the signal.
  RawConnection half(port);
  ASSERT_TRUE(half.send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n"));

  const auto signalled = Clock::now();
  op.svc.signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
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
  EXPECT_GE(Clock::now() - signalled, 2s);
  // The kept-alive connection, quiet since before the signal, was closed with the listener:
  // it did not hold the stop to its 10 s bound.
  EXPECT_LT(Clock::now() - signalled, 9s);
  EXPECT_FALSE(canConnect(port));
  EXPECT_NE(op.svc.log().find("🛑 服务器已停止"), std::string::npos) << op.svc.log();

  // With a long delay, the second signal does not wait for it.
  Operated again(Environment{{"SHUTDOWN_DELAY", "60"}});
  ASSERT_TRUE(again.svc.start()) << again.svc.log();
  again.svc.signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  again.svc.signal(SIGINT);
  const auto second = again.svc.waitExit(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 1);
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

// What operators send besides SIGTERM: SIGHUP is ignored with a line in the log, SIGUSR1
// writes the status and the service goes on, SIGQUIT stops it as SIGTERM does.
TEST(Signals, HangUpIsIgnoredUser1LogsTheStatusAndQuitStopsGracefully) {
  Operated op(Environment{{"SHUTDOWN_DELAY", "1"}});
  ASSERT_TRUE(op.svc.start()) << op.svc.log();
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
  std::this_thread::sleep_for(200ms);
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
    std::this_thread::sleep_for(600ms);  // the lines are written a few times a second
    const std::string log = svc.log();
    // Each thread writes its own lines, so the two may come in either order.
    for (const char* line :
         {R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 GET /api/search\?q=%25x 200 5 \d+us\n)",
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 GET /api/stock/ 400 25 \d+us\n)"}) {
      EXPECT_EQ(std::regex_search(log, std::regex(line)), on) << log;
    }
  }
}

}  // namespace
