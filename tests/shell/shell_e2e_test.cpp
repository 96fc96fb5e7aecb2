// The service shell over real sockets: start-up, port handling, reply framing, routing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/raw_connection.h"
#include "tests/support/served_fixture.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

// Reads the page from the service's own directory in binary mode, and through a stream buffer
// iterator, which skips no white space, so the result can be compared byte for byte with a reply.
std::string pageBytes(const TestService& svc) {
  std::ifstream in(svc.dir() / "templates" / "index.html", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Startup, LogsBothLinesInOrderAndCreatesTheFourTables) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  // The port is put into the pattern because the service gets a free one. regex_match has to cover
  // the whole log, so an extra line, a missing one or a swapped order fails.
  const std::regex lines(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ✅ 数据库初始化成功\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 🚀 服务器启动: http://localhost:" +
      std::to_string(svc.port()) + "\n");
  EXPECT_TRUE(std::regex_match(svc.log(), lines)) << svc.log();
  // The two catalogues differ, so each backend has its own query. SQLite's drops the internal
  // sqlite_ tables, and PostgreSQL's looks in the current schema alone; both sort by name to fit
  // the fixed list below.
  const auto tables = querySql(
      svc.db(), perBackend("SELECT name FROM sqlite_master WHERE type='table' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY name",
                           "SELECT table_name FROM information_schema.tables "
                           "WHERE table_schema = current_schema() ORDER BY table_name"));
  EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{
                        {"financials"}, {"indicators"}, {"klines"}, {"stocks"}}));
  EXPECT_EQ(countRows(svc.db(), "stocks"), 0);
}

TEST(Startup, ListensOn8080WhenPortIsUnsetOrEmpty) {
  // This test's run on each backend wants the one port: they take turns (the lock goes
  // with the descriptor, at the end of the test or of its process).
  const int turn = ::open("/tmp/stock-dashboard-test-port-8080.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(turn, 0);
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{turn};
  ASSERT_EQ(::flock(turn, LOCK_EX), 0);
  if (canConnect(8080)) GTEST_SKIP() << "something else already listens on port 8080";
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "PORT unset" : "PORT empty");
    ServiceOptions options;
    options.unsetPort = unset;
    options.port = unset ? std::nullopt : std::optional<std::string>("");
    TestService svc(options);
    // The start line follows the listener's opening (a connection can beat it into the
    // backlog): the line first, then the port.
    ASSERT_TRUE(svc.start()) << svc.log();
    EXPECT_NE(svc.log().find("🚀 服务器启动: http://localhost:8080\n"), std::string::npos) << svc.log();
    EXPECT_EQ(svc.port(), 8080);
    EXPECT_EQ(httpGet(8080, "/api/stocks").body, "null\n");
    svc.kill();
  }
}

// PORT=0 and ADMIN_PORT=0 listen on ports the kernel picks, each named in its line (the admin
// port's before the start line), the main port on the same number over IPv4 and IPv6. Asked
// for by number, the same ports are named in the same words.
TEST(Startup, PortsOfZeroAreTheKernelsChoiceAndTheLinesNameThem) {
  const auto linesNaming = [](int port, int admin) {
    const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
    return std::regex(stamp + "✅ 数据库初始化成功\n" + stamp + "🔧 管理端口: http://127\\.0\\.0\\.1:" +
                      std::to_string(admin) + "\n" + stamp +
                      "🚀 服务器启动: http://localhost:" + std::to_string(port) + "\n");
  };
  // The ports are free again once the first process is gone, but another process may take
  // one before the second binds it: then both go again.
  for (int attempt = 1;; ++attempt) {
    ServiceOptions zero;
    zero.adminPort = true;
    TestService picked(zero);
    ASSERT_TRUE(picked.start()) << picked.log();
    const int port = picked.port();
    const int admin = picked.adminPort();
    ASSERT_GT(admin, 0);
    EXPECT_NE(port, admin);
    EXPECT_TRUE(std::regex_match(picked.log(), linesNaming(port, admin))) << picked.log();
    for (const std::string host : {"127.0.0.1", "::1"}) {
      if (host == "::1" && !hasIPv6Loopback()) continue;
      SCOPED_TRACE(host);
      RawConnection main(host, port);
      const HttpReply list = requestOn(main, "/api/stocks", std::chrono::seconds(5));
      EXPECT_EQ(list.status, 200);
      EXPECT_EQ(list.body, "null\n");
    }
    RawConnection probe("127.0.0.1", admin);
    EXPECT_EQ(requestOn(probe, "/livez", std::chrono::seconds(5)).status, 200);
    picked.kill();

    ServiceOptions fixed;
    fixed.port = std::to_string(port);
    fixed.environment = {{"ADMIN_PORT", std::to_string(admin)}};
    TestService asked(fixed);
    if (!asked.start() && attempt < 3 &&
        asked.log().find("address already in use") != std::string::npos) {
      continue;
    }
    ASSERT_EQ(asked.port(), port) << asked.log();
    EXPECT_EQ(asked.adminPort(), admin);
    EXPECT_TRUE(std::regex_match(asked.log(), linesNaming(port, admin))) << asked.log();
    EXPECT_EQ(httpGet(port, "/api/stocks").status, 200);
    break;
  }
}

// Each fatal error ends the process with status 1 and names its cause in the last line; a
// port that can't be listened on is found only after the schema ran, a bad setting before
// anything is opened.
TEST(Startup, AFatalErrorExitsWithStatus1AndSaysWhy) {
  // A port another listener holds on every interface, as the service would bind it.
  const int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  // addr was zeroed, so this asks for port 0 and the kernel picks a free one. The socket stays
  // open until the end of the test, which keeps the port taken while the cases run.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // getsockname overwrites addr with the port the kernel chose, in network byte order, hence the
  // ntohs below. len goes in as the size of the buffer.
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin6_port));

  const struct {
    std::string name;
    std::optional<std::string> port;  // nullopt: a free one
    bool databaseIsADirectory;
    // Each part must occur somewhere in the last log line. The list is empty for the database
    // case, since the two backends word that error differently.
    std::vector<std::string> lastLineHolds;
    bool schemaRan;  // else nothing was announced and nothing listens
    // The default lets the rows below leave the environment out; it is filled in for the setting
    // cases.
    std::vector<std::pair<std::string, std::string>> environment = {};
  } cases[] = {
      {"port taken", taken, false, {":" + taken, "address already in use"}, true},
      {"port not a number", "notaport", false, {":notaport"}, true},
      {"port too large", "70000", false, {":70000"}, true},
      {"port negative", "-1", false, {":-1"}, true},
      {"database unopenable", std::nullopt, true, {}, false},
  };
  // A bad value of a setting: the line names the setting, what it takes and the value (of a
  // list, the bad item).
  const struct {
    const char* name;
    const char* value;
    const char* says;
  } settings[] = {
      {"CONN_LIMIT_PER_ADDR", "0", "not a number of connections from 1 to 1000000: 0"},
      {"CONN_LIMIT_PER_ADDR", "1000001", "not a number of connections from 1 to 1000000: 1000001"},
      {"CONN_LIMIT_PER_ADDR", "-1", "not a number of connections from 1 to 1000000: -1"},
      {"CONN_LIMIT_PER_ADDR", "4.5", "not a number of connections from 1 to 1000000: 4.5"},
      {"CONN_LIMIT_PER_ADDR", " 8", "not a number of connections from 1 to 1000000:  8"},
      {"CONN_LIMIT_EXEMPT", "localhost", "not an IPv4 or IPv6 address or CIDR range: localhost"},
      {"CONN_LIMIT_EXEMPT", "::1, 10.0.0.1/8", "not an IPv4 or IPv6 address or CIDR range: 10.0.0.1/8"},
      {"CONN_LIMIT_EXEMPT", "10.0.0.0/33", "not an IPv4 or IPv6 address or CIDR range: 10.0.0.0/33"},
      {"CONN_LIMIT_EXEMPT", "fd00::/129", "not an IPv4 or IPv6 address or CIDR range: fd00::/129"},
      {"CONN_LIMIT_EXEMPT", "10.0.0.0/", "not an IPv4 or IPv6 address or CIDR range: 10.0.0.0/"},
      {"CONN_LIMIT_EXEMPT", "127.0.0.1,,::1", "not an IPv4 or IPv6 address or CIDR range: \n"},
      {"CONN_LIMIT_EXEMPT", "127.0.0.1;::1", "not an IPv4 or IPv6 address or CIDR range: 127.0.0.1;::1"},
      {"CONN_LIMIT_EXEMPT", "[::1]", "not an IPv4 or IPv6 address or CIDR range: [::1]"},
      {"ADMIN_ADDR", "localhost", "not an IPv4 or IPv6 address: localhost"},
      {"ADMIN_ADDR", "127.0.0.1:9090", "not an IPv4 or IPv6 address: 127.0.0.1:9090"},
      {"ADMIN_ADDR", "256.0.0.1", "not an IPv4 or IPv6 address: 256.0.0.1"},
      {"ADMIN_ADDR", "10.0.0.0/8", "not an IPv4 or IPv6 address: 10.0.0.0/8"},
      {"FIRST_BYTE_TIMEOUT", "0", "not a number of seconds from 0.1 to 3600: 0"},
      {"FIRST_BYTE_TIMEOUT", "0.05", "not a number of seconds from 0.1 to 3600: 0.05"},
      {"FIRST_BYTE_TIMEOUT", "3601", "not a number of seconds from 0.1 to 3600: 3601"},
      {"FIRST_BYTE_TIMEOUT", "10s", "not a number of seconds from 0.1 to 3600: 10s"},
      {"IDLE_TIMEOUT", "-1", "not a number of seconds from 0.1 to 3600: -1"},
      {"HEADER_TIMEOUT", "x", "not a number of seconds from 0.1 to 3600: x"},
      {"SHUTDOWN_DELAY", "3601", "not a number of seconds from 0 to 3600: 3601"},
      {"SEND_TIMEOUT", "0", "not a number of seconds from 0.1 to 3600: 0"},
      {"SEND_MIN_RATE", "0", "not a number of bytes a second from 1 to 1073741824: 0"},
      {"SEND_MIN_RATE", "1073741825",
       "not a number of bytes a second from 1 to 1073741824: 1073741825"},
  };
  // The case struct has no name, so its type is taken from an element; decltype gives a const
  // reference there, and a vector needs the plain type.
  std::vector<std::remove_cvref_t<decltype(cases[0])>> all(std::begin(cases), std::end(cases));
  for (const auto& setting : settings) {
    // Turns a setting into an ordinary case: ADMIN_ADDR with "localhost" becomes one that expects
    // "ADMIN_ADDR: not an IPv4 or IPv6 address: localhost" and no schema.
    all.push_back({std::string(setting.name) + "=" + setting.value, std::nullopt, false,
                   {std::string(setting.name) + ": " + setting.says}, false,
                   {{setting.name, setting.value}}});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.port = c.port;
    options.environment = c.environment;
    // PostgreSQL's form of a database that can't be opened: one the server doesn't have.
    if (c.databaseIsADirectory && usingPostgres()) {
      options.environment.emplace_back("DATABASE_URL", runDatabaseUrl("no_such_database"));
    }
    // The options must be complete by now, but the service isn't running yet: that leaves room to
    // put a directory at the database path before launch.
    TestService svc(options);
    // A directory where the file should be.
    if (c.databaseIsADirectory && !usingPostgres()) std::filesystem::create_directory(svc.dbPath());
    svc.launch();
    // The process has to end by itself within ten seconds; a service that started in spite of the
    // bad value fails here.
    EXPECT_EQ(svc.waitExit(std::chrono::seconds(10)), 1);
    const std::string log = svc.log();
    // Starts two characters from the end to step over the final line feed. For "a\nb\n" the search
    // begins at index 2 and finds the feed at index 1, so last is "b\n". With a single line
    // nothing is found and the whole log is taken.
    const auto fatal = log.rfind("\n", log.size() - 2);
    const std::string last = log.substr(fatal == std::string::npos ? 0 : fatal + 1);
    for (const std::string& part : c.lastLineHolds) {
      EXPECT_NE(last.find(part), std::string::npos) << part << " in " << log;
    }
    if (c.databaseIsADirectory && usingPostgres()) {  // libpq's text
      EXPECT_NE(last.find("database \"no_such_database\" does not exist"), std::string::npos) << log;
    }
    if (c.schemaRan) {
      // Finding the four tables after a failed start shows that the schema ran before the port was
      // tried.
      EXPECT_EQ(querySql(svc.db(), perBackend("SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                                              "name IN ('stocks','klines','indicators','financials')",
                                              "SELECT count(*) FROM information_schema.tables WHERE "
                                              "table_schema = current_schema() AND table_name IN "
                                              "('stocks','klines','indicators','financials')")),
                (std::vector<std::vector<std::string>>{{"4"}}));
    } else {
      // The rocket opens the line that announces the address, so its absence means the service
      // never got as far as saying it listens.
      EXPECT_EQ(log.find("🚀"), std::string::npos) << log;
      EXPECT_FALSE(canConnect(svc.port()));
    }
  }
  ::close(holder);
}

// The PostgreSQL settings out of range end the start before anything is opened, naming the
// setting and the value; in range, the service starts.
TEST(Startup, APostgresSettingOutOfRangeIsFatal) {
  if (!usingPostgres()) GTEST_SKIP() << "read only with a PostgreSQL DATABASE_URL";
  const struct {
    const char* name;
    const char* value;
    // Whether the value is in range. The accepted rows sit on or near a limit: 64 connections
    // start the service while 65 do not.
    bool starts;
  } cases[] = {
      {"DATABASE_POOL", "0", false},    {"DATABASE_POOL", "65", false},
      {"DATABASE_POOL", "two", false},  {"DATABASE_POOL", "64", true},
      {"DATABASE_TIMEOUT", "0", false}, {"DATABASE_TIMEOUT", "0.05", false},
      {"DATABASE_TIMEOUT", "2s", false}, {"DATABASE_TIMEOUT", "601", false},
      {"DATABASE_TIMEOUT", "0.25", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ServiceOptions options;
    options.environment.emplace_back(c.name, c.value);
    TestService svc(options);
    if (c.starts) {
      EXPECT_TRUE(svc.start()) << svc.log();
      // The checks below are for a process that has exited, and this one is running.
      continue;
    }
    svc.launch();
    EXPECT_EQ(svc.waitExit(std::chrono::seconds(10)), 1);
    // The shared start of the message is enough here, as the same check serves both the pool and
    // the timeout setting.
    EXPECT_NE(svc.log().find(std::string(c.name) + ": not a number"), std::string::npos)
        << svc.log();
    EXPECT_EQ(svc.log().find("🚀"), std::string::npos) << svc.log();
  }
}

TEST(Startup, ARestartKeepsTheDataAndTheTables) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  // Written straight into the database while the service runs, so the row doesn't depend on a
  // refresh or on any request.
  execSql(svc.db(),
          "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, "
          "pe_ratio, roe, debt_ratio, update_time) VALUES "
          "('KEEP', 'Kept Inc.', 101, 1, 2, '$1B', 3, 4, 5, '2026-01-01 00:00:00')");
  svc.kill();
  // The same TestService starts again on the same database, so the schema step now meets tables
  // that already exist and must leave their rows alone.
  ASSERT_TRUE(svc.start()) << svc.log();
  // Compared as exact text, which also fixes the order of the fields and that whole numbers such
  // as 101 print without a decimal point.
  EXPECT_EQ(httpGet(svc.port(), "/api/stocks").body,
            R"([{"id":1,"symbol":"KEEP","name":"Kept Inc.","current_price":101,"change":1,)"
            R"("change_percent":2,"market_cap":"$1B","pe_ratio":3,"roe":4,"debt_ratio":5,)"
            R"("update_time":"2026-01-01 00:00:00"}])"
            "\n");
}

using Served = ServedFixture;

TEST_F(Served, JsonReplyOfAnEmptyListIsNullAndALineFeed) {
  const HttpReply r = httpGet(port(), "/api/stocks");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "null\n");
  // Four letters of "null" and the line feed make 5: the length counts the feed as well.
  EXPECT_EQ(r.header("Content-Length"), "5");
}

TEST_F(Served, ErrorReplyIsPlainTextNosniffAndALineFeed) {
  // The query has a parameter but no q, which is what makes the search answer 400.
  const HttpReply r = httpGet(port(), "/api/search?x=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "请输入搜索关键词\n");
}

TEST_F(Served, RedirectsToTheCleanOrSlashedPathKeepingTheQuery) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/stock", "/api/stock/"},
      {"/api/refresh?a=1&b=%20", "/api/refresh/?a=1&b=%20"},
      {"/api/kline", "/api/kline/"},
      {"/api/indicators", "/api/indicators/"},
      {"/api/financials", "/api/financials/"},
      {"/api//stocks", "/api/stocks"},
      {"/api/./stocks?q=1", "/api/stocks?q=1"},
      {"/a/../api/search?q=x", "/api/search?q=x"},
      {"//", "/"},
      {"/api/stock/x%20y/../%E8%82%A1", "/api/stock/%E8%82%A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The path is cleaned and encoded again while the query is kept as sent: in
    // "/api/stock/x%20y/../%E8%82%A1" the ".." removes "x%20y", and the symbol comes back with its
    // percent signs.
    const HttpReply r = httpGet(port(), c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(Served, UnclaimedPathsAnswerThePageWithAnyMethod) {
  // Read once from the file the service serves, so the test holds whatever the page contains.
  const std::string page = pageBytes(svc_);
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    for (const char* target : {"/", "/index.html", "/favicon.ico", "/nothing/here",
                               "/api/stocks/", "/api/search/"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      // A body goes along with GET too: the service must take it without letting it change the
      // answer.
      const HttpReply r = httpRequest(port(), method, target, "ignored body");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, page);
    }
  }
}

TEST_F(Served, EveryMethodIsAnsweredAlikeOnTheApi) {
  // The GET reply is the reference for the other methods. Their body names a different q, so an
  // answer built from the body instead of the query would show.
  const HttpReply get = httpGet(port(), "/api/search?q=zzz");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const HttpReply r = httpRequest(port(), method, "/api/search?q=zzz", "{\"q\":1}");
    EXPECT_EQ(r.status, get.status);
    EXPECT_EQ(r.body, get.body);
    EXPECT_EQ(r.header("Content-Type"), get.header("Content-Type"));
  }
}

TEST_F(Served, HeadAnswersTheHeadersOfGetWithoutTheBody) {
  // Sent over a raw socket so that the exact bytes after the headers can be seen. Connection:
  // close makes the server end the exchange.
  const std::string raw = rawExchange(port(), "HEAD /api/stocks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(raw.find("Content-Length: 5\r\n"), std::string::npos) << raw;
  // Content-Length still announces the 5 bytes of the GET body, but the reply must stop at the
  // blank line that ends the headers.
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;
}

// The framings a plain HTTP/1.1 client never asks for, byte by byte: HTTP/1.0, closed after
// the answer unless it asks to stay (and is told it does), and a body held back until the
// server says 100 Continue. A connection kept open answers another request.
TEST_F(Served, Http10AndExpectContinueAreFramedAsTheClientAsked) {
  constexpr std::chrono::seconds kWait(5);
  // Tells receive when to stop: once the bytes hold exactly one finished reply. On a connection
  // that stays open, waiting for the close instead would use up the whole timeout.
  const auto oneWholeReply = [](std::string_view bytes) {
    bool complete = false;
    return splitReplies(bytes, complete).size() == 1 && complete;
  };
  const struct {
    const char* name;
    const char* head;        // the request up to its blank line
    const char* body;        // sent once the 100 came; nullptr when none is awaited
    const char* connection;  // the answer's Connection header, "" for none
    bool keptOpen;
  } cases[] = {
      {"HTTP/1.0", "GET /api/stocks HTTP/1.0\r\n\r\n", nullptr, "close", false},
      {"HTTP/1.0 keep-alive", "GET /api/stocks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       nullptr, "keep-alive", true},
      {"100-continue",
       "POST /api/stocks HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "12345", "", true},
      {"100-continue and close",
       "POST /api/stocks HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
       "Content-Length: 5\r\n\r\n",
       "12345", "close", false},
      // HTTP/1.0 has no interim answers: the expectation is ignored (RFC 9110 §10.1.1).
      {"100-continue from HTTP/1.0",
       "POST /api/stocks HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n12345",
       nullptr, "close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_GE(conn.fd(), 0);
    ASSERT_TRUE(conn.send(c.head));
    if (c.body != nullptr) {
      // Stops at the first blank line, the end of the interim answer. The exact comparison below
      // then shows that the final reply didn't come before the body was sent.
      const auto interim = conn.receive(
          kWait, [](std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; });
      EXPECT_EQ(interim.bytes, "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(conn.send(c.body));
    }
    const auto answer = conn.receive(kWait, oneWholeReply);
    bool complete = false;
    const auto replies = splitReplies(answer.bytes, complete);
    ASSERT_EQ(replies.size(), 1u) << answer.bytes;
    EXPECT_TRUE(complete) << answer.bytes;
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "null\n");
    // HTTP/1.1 stays open by default, so a kept connection has no header there; an HTTP/1.0 client
    // must be told, so it gets "keep-alive".
    EXPECT_EQ(replies[0].header("Connection"), c.connection);
    if (c.keptOpen) {
      // A search without q answers 400, unlike the 200 before it, so leftover bytes of the first
      // reply can't pass for the second.
      ASSERT_TRUE(conn.send("GET /api/search HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      const auto next = splitReplies(conn.receive(kWait, oneWholeReply).bytes, complete);
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].status, 400);
    } else {
      // The server must close by itself within the wait and send nothing more after the reply.
      const auto after = conn.receiveUntilClosed(kWait);
      EXPECT_TRUE(after.closed);
      EXPECT_EQ(after.bytes, "");
    }
  }
}

TEST_F(Served, KeepAliveServesRequestsOfOneConnectionInOrder) {
  HttpConnection conn(port());
  ASSERT_TRUE(conn.connected());
  for (int i = 0; i < 20; ++i) {
    // Odd rounds ask for the stocks (200) and even ones search without q (400), so a reply that
    // slipped by one request would have the wrong status.
    EXPECT_EQ(conn.request("GET", i % 2 ? "/api/stocks" : "/api/search").status, i % 2 ? 200 : 400);
  }
  // Three requests written in one go, before any answer is read. The last one alone asks to close,
  // and the three expected statuses differ so that their order can be seen.
  const std::string raw = rawExchange(
      port(),
      "GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/search HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/stock HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto first = raw.find("HTTP/1.1 200");
  const auto second = raw.find("HTTP/1.1 400");
  const auto third = raw.find("HTTP/1.1 301");
  // npos is the largest value, so a third position that was found and is greater than the others
  // proves that those were found too.
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << raw;
}

}  // namespace
