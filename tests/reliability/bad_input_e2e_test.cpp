// Hostile and broken input over real sockets: each gets a clear answer or a closed connection,
// what is stored is stored exactly, and the service answers the next client as before.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/support/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new TestService();
    ASSERT_TRUE(svc_->start()) << svc_->log();
  }
  static void TearDownTestSuite() { delete svc_; }
  void TearDown() override {
    // Whatever the case did, the service is up and answers as before.
    EXPECT_EQ(httpGet(port(), "/api/search").status, 400) << svc_->log();
  }

  static int port() { return svc_->port(); }
  static TestDb db() { return svc_->db(); }
  // Sends bytes on a fresh connection and collects everything until the server closes.
  static RawConnection::Received exchange(std::string_view bytes) {
    RawConnection conn(port());
    EXPECT_GE(conn.fd(), 0);
    conn.send(bytes);
    return conn.receiveUntilClosed(5s);
  }
  static TestService* svc_;
};
TestService* BadInput::svc_ = nullptr;

// The one reply a rejected request gets, and the connection closed right after it.
void expectRejected(const RawConnection::Received& got, int status) {
  bool complete = false;
  const auto replies = splitReplies(got.bytes, complete);
  EXPECT_TRUE(got.closed) << "still open after " << got.elapsed.count() << " ms";
  EXPECT_LT(got.elapsed, 5s);
  ASSERT_EQ(replies.size(), 1u) << got.bytes;
  EXPECT_TRUE(complete) << got.bytes;
  EXPECT_EQ(replies[0].status, status) << got.bytes;
  EXPECT_EQ(replies[0].header("Connection"), "close");
  EXPECT_EQ(replies[0].header("Content-Type"), "text/plain; charset=utf-8");
  const char* reason = status == 400   ? "Bad Request"
                       : status == 413 ? "Request Entity Too Large"
                                       : "Request Header Fields Too Large";
  EXPECT_EQ(replies[0].body, std::to_string(status) + " " + reason + "\n");
}

TEST_F(BadInput, MalformedRequestsGet400AndAClose) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /api/stocks\r\n\r\n",
      " GET / HTTP/1.1\r\n\r\n",
      "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\nHost: x\n\n",
      "GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\xff: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "CONNECT localhost:443 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/stock/%E8%8 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/stock/% HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    expectRejected(exchange(request), 400);
  }
  const std::string nul = "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s;
  SCOPED_TRACE("NUL in a header value");
  expectRejected(exchange(nul), 400);
}

// A request body whose length can't be known (a transfer coding other than chunked) must be
// refused, not taken as empty: otherwise its bytes are read as the next request, and a proxy
// in front that reads the body differently has a request smuggled past it.
TEST_F(BadInput, ABodyOfUnknownLengthIsRefusedNotReadAsTheNextRequest) {
  // The body is a whole chunked one, so that a list ending in chunked, read as chunked,
  // would let the request behind it through.
  for (const char* codings : {"gzip", "chunked, gzip", "identity", "gzip, chunked",
                              "identity, chunked", "chunked, chunked",
                              "gzip\r\nTransfer-Encoding: chunked"}) {
    SCOPED_TRACE(codings);
    expectRejected(exchange(std::string("POST /api/stocks HTTP/1.1\r\nHost: x\r\n"
                                        "Transfer-Encoding: ") + codings + "\r\n\r\n0\r\n\r\n"
                                        "GET /api/refresh/SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n"),
                   400);
  }
  EXPECT_EQ(countRows(db(), "stocks"), 0);
}

// An absolute-form target whose authority doesn't parse (the port isn't a number) is no URI;
// its tail must not be taken for the path.
TEST_F(BadInput, AnAbsoluteTargetThatIsNoUriIsRefused) {
  for (const char* target : {"http://localhost:80x/api/stocks", "http://localhost:x",
                             "http://h:8o8o/api/refresh/X"}) {
    SCOPED_TRACE(target);
    expectRejected(exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), 400);
  }
}

TEST_F(BadInput, HeadersOver8KiBGet431AndBodiesOver1MiBGet413) {
  const std::string head = "GET /api/stocks HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /api/stocks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // Just under the limits: answered as usual.
  {
    const auto got = exchange(head + "X-Pad: " + std::string(7000, 'a') + "\r\nConnection: close\r\n\r\n");
    bool complete = false;
    const auto replies = splitReplies(got.bytes, complete);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
  }
  {
    const auto got = exchange(post + "Content-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'));
    bool complete = false;
    const auto replies = splitReplies(got.bytes, complete);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "null\n");
  }
  SCOPED_TRACE("one header line over the limit");
  expectRejected(exchange(head + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n"), 431);
  SCOPED_TRACE("many small header lines over the limit");
  std::string many = head;
  for (int i = 0; i < 400; ++i) many += "X-" + std::to_string(i) + ": abcdefghijklmnop\r\n";
  expectRejected(exchange(many + "\r\n"), 431);
  SCOPED_TRACE("a target and fields each under the limit, over it together");
  expectRejected(exchange("GET /" + std::string(900, 'a') + " HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                          std::string(7900, 'b') + "\r\n\r\n"),
                 431);
  SCOPED_TRACE("a declared body over the limit, sent in full");
  expectRejected(exchange(post + "Content-Length: 1048577\r\n\r\n" + std::string(1048577, 'c')), 413);
  SCOPED_TRACE("a declared body far over the limit, not sent");
  expectRejected(exchange(post + "Content-Length: 99999999999\r\n\r\n"), 413);
  SCOPED_TRACE("a chunked body that grows over the limit");
  std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'd') + "\r\n";
  expectRejected(exchange(chunked + "0\r\n\r\n"), 413);
}

// The parts of a chunked body that the parser would buffer until they end: a chunk-size line
// (with its extensions) and the trailers. Each is held to a limit while it arrives, whatever
// its size, and refused with a close; just under the limit it is read as usual.
TEST_F(BadInput, ChunkLinesAndTrailersAreHeldToLimitsWhileTheyArrive) {
  const std::string post = "POST /api/stocks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string filler;
    std::size_t fillerBytes;
    std::string tail;
    int status;
  } cases[] = {
      {"a trailer value of 64 KiB", post + "1\r\nx\r\n0\r\nX: ", "a", 65534, "\r\n\r\n", 431},
      {"a trailer name of 64 KiB", post + "1\r\nx\r\n0\r\n", "a", 65534, ": v\r\n\r\n", 431},
      {"three million trailer fields", post + "0\r\n", "X: a\r\n", 18'000'000, "\r\n", 431},
      {"trailers of 8,000 bytes", post + "1\r\nx\r\n0\r\nX: ", "a", 7995, "\r\n\r\n", 200},
      {"a chunk line that never ends", post + "1;", "e", 64u << 20, "", 400},
      {"ten million leading zeros", post, "0", 10'000'000, "1\r\nx\r\n0\r\n\r\n", 400},
      {"a chunk line of 4,000 bytes", post + "1;", "e", 4000, "\r\nx\r\n0\r\n\r\n", 200},
      {"a chunk line of 4,000 bytes after a chunk", post + "1\r\nx\r\n1;", "e", 4000,
       "\r\ny\r\n0\r\n\r\n", 200},
      {"a chunk line over 4 KiB after a chunk", post + "1\r\nx\r\n1;", "e", 5000,
       "\r\ny\r\n0\r\n\r\n", 400},
      // The parser reads a quoted extension up to its closing quote, past the line's end.
      {"a quoted extension left open at the line's end", post + "1;e=\"v\r\nx", " ",
       64u << 20, "", 400},
      {"a quoted extension closed before the line's end", post + "1;e=\"a \\\" b\"\r\n",
       "x", 1, "\r\n0;f=\"\"\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long peakBefore = peakResidentKiB(svc_->pid());
    const auto got = streamRequest(port(), c.head, c.filler, c.fillerBytes, c.tail, 10s);
    if (c.status == 200) {
      bool complete = false;
      const auto replies = splitReplies(got.bytes, complete);
      ASSERT_EQ(replies.size(), 1u) << got.bytes;
      EXPECT_EQ(replies[0].status, 200);
      EXPECT_EQ(replies[0].body, "null\n");
    } else {
      expectRejected(got, c.status);
    }
    // Refused while it arrives, not after the service has held it (64 MiB for the longest).
    EXPECT_LT(peakResidentKiB(svc_->pid()) - peakBefore, 16 * 1024);
  }
}

// HTTP/1.1 names its host exactly once (RFC 9112 §3.2); a fragment is never sent.
TEST_F(BadInput, AnHttp11RequestNeedsOneHostAndATargetHasNoFragment) {
  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"GET /api/stocks HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"GET /api/stocks HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
      {"GET /api/stocks HTTP/1.1\r\nHost: a\r\nhost: a\r\nConnection: close\r\n\r\n", 400},
      {"GET /api/stocks#top HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
      {"GET /api/search?q=a#b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
      {"GET http://x/api/stocks#top HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
      // Allowed: an empty Host, HTTP/1.0 without one, and '#' encoded in the path.
      {"GET /api/stocks HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
      {"GET /api/stocks HTTP/1.0\r\n\r\n", 200},
      {"GET /api/stock/A%23B HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto got = exchange(c.request);
    if (c.status == 400) {
      expectRejected(got, 400);
      continue;
    }
    bool complete = false;
    const auto replies = splitReplies(got.bytes, complete);
    ASSERT_EQ(replies.size(), 1u) << got.bytes;
    EXPECT_EQ(replies[0].status, c.status);
  }
}

// Letters as they are, every other byte escaped.
std::string percentEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (std::isalpha(c)) {
      text += static_cast<char>(c);
      continue;
    }
    text += '%';
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

// Stored byte for byte, such a symbol prints as U+FFFD, so different stored symbols look alike
// and none can be looked up from what the page shows; both backends refuse it alike.
TEST_F(BadInput, ARefreshOfASymbolThatIsNotUtf8OrHoldsANulIs400AndStoresNothing) {
  const auto rows = [] {
    return countRows(db(), "stocks") + countRows(db(), "klines") + countRows(db(), "indicators");
  };
  const struct {
    const char* what;
    const char* encoded;
  } refused[] = {
      {"two bytes that start nothing", "%FF%FE"},
      {"an overlong NUL", "A%C0%80"},
      {"a lone surrogate", "%ED%A0%80"},
      {"a sequence cut off", "%C3"},
      {"a NUL", "A%00B"},
      {"past U+10FFFF", "X%F4%90%80%80"},
      {"a NUL and bad bytes", "A%00B%FF%C3"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = rows();
    const HttpReply r = httpGet(port(), std::string("/api/refresh/") + c.encoded);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "股票代码无效\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rows(), before);
    // Lookups keep their answers: not found, rather than refused.
    EXPECT_EQ(httpGet(port(), std::string("/api/stock/") + c.encoded).status, 404);
    EXPECT_EQ(httpGet(port(), std::string("/api/kline/") + c.encoded).body, "null\n");
  }
  // Well-formed characters beyond ASCII, four-byte ones included, are stored as before.
  const std::string valid = "\xE8\x8C\x85\xE5\x8F\xB0\xF0\x9F\x93\x88";  // 茅台📈
  const HttpReply stored = httpGet(port(), "/api/refresh/" + percentEncoded(valid));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(std::string(parseJson(stored.body).at("symbol").as_string()), valid);
  if (usingPostgres()) return;  // its text can't hold such a row

  // A row another program put in with such a symbol is still found by its bytes and written
  // as JSON with U+FFFD; the symbol is compared whole, not up to the NUL.
  execSql(db(), "INSERT INTO stocks (symbol, name, current_price, change, change_percent, "
                "market_cap, pe_ratio, roe, debt_ratio, update_time) VALUES "
                "(CAST(X'410042FFC3' AS TEXT), 'Odd', 1, 0, 0, '', 0, 0, 0, "
                "'2026-01-01 00:00:00')");
  const HttpReply detail = httpGet(port(), "/api/stock/A%00B%FF%C3");
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.header("Content-Type"), "application/json");
  EXPECT_NE(detail.body.find(R"("symbol":"A\u0000B\ufffd\ufffd")"), std::string::npos) << detail.body;
  for (const char* other : {"A", "A%00", "A%00B", "A%00B%FF"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(httpGet(port(), std::string("/api/stock/") + other).status, 404);
  }
  const HttpReply list = httpGet(port(), "/api/stocks");
  EXPECT_EQ(list.status, 200);
  parseJson(list.body);
  const HttpReply search = httpGet(port(), "/api/search?q=%00");
  EXPECT_EQ(search.status, 200);
  parseJson(search.body);
}

// A stock row put in from outside, as another program would.
void putStock(const TestDb& db, const std::string& symbol, const std::string& name) {
  execSql(db, "INSERT INTO stocks (symbol, name, current_price, change, change_percent, "
              "market_cap, pe_ratio, roe, debt_ratio, update_time) VALUES ('" + symbol + "', '" +
                  name + "', 1, 0, 0, '', 0, 0, 0, '2026-01-01 00:00:00')");
}

TEST_F(BadInput, ATenThousandCharacterSymbolIsRefusedWholeAndALongOneThatFitsIsRead) {
  const std::string huge(10000, 'Z');
  for (const char* prefix : {"/api/refresh/", "/api/stock/", "/api/kline/"}) {
    SCOPED_TRACE(prefix);
    const auto got = exchange("GET " + std::string(prefix) + huge + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool complete = false;
    const auto replies = splitReplies(got.bytes, complete);
    ASSERT_EQ(replies.size(), 1u) << got.bytes.substr(0, 200);
    EXPECT_TRUE(replies[0].status == 431 || replies[0].status == 414) << replies[0].status;
    EXPECT_TRUE(got.closed);
  }
  EXPECT_EQ(querySql(db(), "SELECT count(*) FROM stocks WHERE length(symbol) >= 10000")[0][0], "0");

  // One that fits in the header limit is an ordinary symbol to read. A refresh won't store
  // it (see the refresh limit below), so it is put in from outside.
  const std::string longSymbol(7000, 'L');
  putStock(db(), longSymbol, "long");
  const HttpReply detail = httpGet(port(), "/api/stock/" + longSymbol);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(std::string(parseJson(detail.body).at("symbol").as_string()), longSymbol);
  EXPECT_EQ(httpGet(port(), "/api/kline/" + longSymbol).body, "null\n");

  // And 10,000 characters put in from outside are answered whole.
  putStock(db(), huge, huge);
  const auto hits = parseJson(httpGet(port(), "/api/search?q=ZZZZZZZZZZ").body);
  ASSERT_TRUE(hits.is_array());
  ASSERT_EQ(hits.as_array().size(), 1u);
  EXPECT_EQ(hits.as_array()[0].at("name").as_string().size(), 10000u);
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A refresh writes its symbol 201 times (a quote, 100 candles, 100 indicator days), so one
// longer than 64 bytes is refused before anything is drawn. Bytes, not characters: most
// Chinese characters take three. Reads of such a symbol are not limited: they store nothing.
TEST_F(BadInput, ARefreshSymbolOver64BytesIsRefusedAndStoresNothing) {
  const struct {
    const char* what;
    std::string symbol;
    bool stored;
  } cases[] = {
      {"64 letters", std::string(64, 'A'), true},
      {"65 letters", std::string(65, 'B'), false},
      {"21 Chinese characters, 63 bytes", repeated("贵", 21), true},
      {"21 Chinese characters and a letter, 64 bytes", repeated("茅", 21) + "C", true},
      {"22 Chinese characters, 66 bytes", repeated("台", 22), false},
      {"61 letters and a four-byte character, 65 bytes", std::string(61, 'D') + "\xF0\x9F\x93\x88",
       false},
      {"8,000 letters", std::string(8000, 'E'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = httpGet(port(), "/api/refresh/" + percentEncoded(c.symbol));
    if (c.stored) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(std::string(parseJson(r.body).at("symbol").as_string()), c.symbol);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "股票代码过长\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    for (const char* table : {"stocks", "klines", "indicators"}) {
      SCOPED_TRACE(table);
      const int perRefresh = std::string(table) == "stocks" ? 1 : 100;
      EXPECT_EQ(querySql(db(), std::string("SELECT count(*) FROM ") + table + " WHERE symbol = '" +
                                   c.symbol + "'")[0][0],
                std::to_string(c.stored ? perRefresh : 0));
    }
    // A read of it is answered as any other: found or not, never refused for its length.
    EXPECT_EQ(httpGet(port(), "/api/stock/" + percentEncoded(c.symbol)).status,
              c.stored ? 200 : 404);
  }
}

TEST_F(BadInput, SearchTermsFullOfPercentAndUnderscoreAreLikePatternsAnsweredAtOnce) {
  for (const char* symbol : {"WILD1", "WILD_2", "WILD%253"}) {  // the last is WILD%3
    ASSERT_EQ(httpGet(port(), std::string("/api/refresh/") + symbol).status, 200);
  }
  struct Case {
    std::string query;  // as sent
    std::string term;   // as decoded
  };
  std::vector<Case> cases = {
      {"%25", "%"}, {"_", "_"}, {"%25%25%25", "%%%"}, {"___________", "___________"},
      {"WILD_", "WILD_"}, {"WILD%25", "WILD%"}, {"%5F%5F%5F%5F%5F%5F", "______"},
      {"100%25", "100%"}, {"%25'%25", "%'%"},
  };
  Case alternating;  // 2,400 wildcards in a row
  for (int i = 0; i < 1200; ++i) {
    alternating.query += "%25_";
    alternating.term += "%_";
  }
  cases.push_back(alternating);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = httpGet(port(), "/api/search?q=" + c.query);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto hits = parseJson(r.body);
    // Exactly what the same LIKE finds when asked directly.
    std::string escaped;  // as an SQL literal's content
    for (char ch : c.term) (ch == '\'' ? escaped += "''" : escaped += ch);
    const auto direct = querySql(db(), "SELECT count(*) FROM stocks WHERE symbol LIKE '%" + escaped +
                                "%' OR name LIKE '%" + escaped + "%'");
    const std::size_t expected = std::stoul(direct[0][0]);
    EXPECT_EQ(hits.is_null() ? 0u : hits.as_array().size(), expected);
  }
}

TEST_F(BadInput, PipelinedRequestsAreAnsweredInOrderUpToTheFirstBadOne) {
  const std::string requests =
      "GET /api/refresh/PIPE HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/stock/PIPE HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/kline/PIPE HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/search?q=PIPE HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /api/stock HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/indicators/PIPE HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /api/refresh/NEVER HTTP/1.1\r\nHost: x\r\n\r\n";  // after the close: not served
  RawConnection conn(port());
  // One write: every request is in the server's buffer before the first answer goes out.
  ASSERT_TRUE(conn.send(requests));
  const auto got = conn.receiveUntilClosed(10s);
  ASSERT_TRUE(got.closed);
  // HEAD's reply has a length but no body, so split the stream around it by hand.
  const std::size_t headAt = got.bytes.find("HTTP/1.1 200 OK\r\nContent-Type: text/html");
  ASSERT_NE(headAt, std::string::npos) << got.bytes.substr(0, 300);
  const std::size_t headEnd = got.bytes.find("\r\n\r\n", headAt) + 4;
  bool complete = false;
  const auto before = splitReplies(std::string_view(got.bytes).substr(0, headAt), complete);
  EXPECT_TRUE(complete);
  const auto after = splitReplies(std::string_view(got.bytes).substr(headEnd), complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(before[0].status, 200);
  EXPECT_EQ(before[1].status, 200);  // the refresh before it is already stored
  EXPECT_EQ(parseJson(before[2].body).as_array().size(), 100u);
  EXPECT_EQ(parseJson(after[0].body).as_array().size(), 1u);
  EXPECT_EQ(after[1].status, 301);
  EXPECT_EQ(parseJson(after[2].body).as_array().size(), 100u);
  EXPECT_EQ(querySql(db(), "SELECT count(*) FROM stocks WHERE symbol = 'NEVER'")[0][0], "0");

  // A broken request in the middle: the ones before are answered, then 400 and a close.
  RawConnection broken(port());
  ASSERT_TRUE(broken.send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /api/refresh/AFTERBAD HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto cut = broken.receiveUntilClosed(10s);
  EXPECT_TRUE(cut.closed);
  const auto replies = splitReplies(cut.bytes, complete);
  ASSERT_EQ(replies.size(), 2u) << cut.bytes;
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 400);
  EXPECT_EQ(querySql(db(), "SELECT count(*) FROM stocks WHERE symbol = 'AFTERBAD'")[0][0], "0");
}

}  // namespace
