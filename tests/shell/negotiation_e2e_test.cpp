// The read answers over real sockets: the ETag and the 304 on a matching If-None-Match, gzip
// as Accept-Encoding allows, HEAD alike, and none of it on the refresh, on errors or on the
// admin port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gunzip.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/served_fixture.h"
#include "tests/support/service.h"

namespace {

// Requests go to a running service over real sockets, and most replies are checked against one
// another, not against stored texts. The fixture first fills the database, so that the two target
// tables below can count on a 200 and on large bodies. A test then takes a target's plain answer,
// repeats the request with negotiating headers and holds status, headers and body against the
// first. That needs data which stays still in between, so a test that refreshes compares no later
// answer as equal to an earlier one. The admin tests start a service of their own with its admin
// port on.
const char* const kSymbols[] = {"AAPL", "MSFT", "GOOGL", "AMZN", "NVDA",
                                "TSLA", "META", "JPM", "V", "JNJ"};

// Every route that only reads, the page under another path among them.
const char* const kReadTargets[] = {
    "/", "/watchlist", "/api/stocks", "/api/search?q=Found", "/api/stock/AAPL",
    "/api/financials/AAPL", "/api/kline/AAPL", "/api/indicators/AAPL",
};
// Those whose answers are 1 KiB and more once every symbol was refreshed.
const char* const kLargeTargets[] = {
    "/", "/api/stocks", "/api/search?q=Found", "/api/kline/AAPL", "/api/indicators/AAPL",
};

// The headers of an answer less its Date, in order, and with its body's length.
std::string headLines(const HttpReply& r) {
  std::string text = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) {
    // Two answers made a second apart would differ in Date alone. A Content-Length stays in, so a
    // HEAD equals its GET only when it states the length the GET's body has.
    if (name != "Date") text += name + ": " + value + "\n";
  }
  return text;
}

// Tests on this fixture find ten refreshed symbols, a financials row for AAPL and twenty companies
// that a search for "Found" can match. The large-answer targets rest on all of it: with fewer rows
// the search could fall under 1 KiB.
class Negotiation : public ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    // A fatal failure inside the helper returns from the helper alone. The macro ends SetUp as
    // well, and googletest then skips the test body instead of running it on half the data.
    for (const char* symbol : kSymbols) ASSERT_NO_FATAL_FAILURE(refreshOrFail(symbol));
    // A refresh leaves the financials alone; the search finds enough rows for a large answer.
    std::string rows = "INSERT INTO financials (symbol, revenue, profit, roe, debt_to_equity, "
                       "update_time) VALUES ('AAPL', 1, 0, 0, 0, 't');";
    // The statements are gathered in one string and run in a single call, giving FOUND0 to
    // FOUND19.
    for (int i = 0; i < 20; ++i) {
      rows += stockRow("FOUND" + std::to_string(i), "Found Holdings " + std::to_string(i), "1", "0", "t");
    }
    execSql(svc_.db(), rows);
  }
  HttpReply ask(const std::string& target, const Headers& headers, std::string_view method = "GET") {
    return httpRequest(port(), method, target, {}, headers);
  }
};

// What a 304 carries: the tag and the caching fields of the 200 it stands for, nothing of a body.
void expectNotModified(const HttpReply& r, const std::string& tag) {
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("ETag"), tag);
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // A 304 has no body in any case, so a length of 0 here would wrongly describe the 200 it stands
  // for.
  EXPECT_FALSE(r.hasHeader("Content-Length"));
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_FALSE(r.hasHeader("Content-Encoding"));
}

TEST_F(Negotiation, ReadAnswersAreTaggedAndNotModifiedForTheirTag) {
  for (const char* target : kReadTargets) {
    SCOPED_TRACE(target);
    const HttpReply plain = get(target);
    ASSERT_EQ(plain.status, 200);
    const std::string tag = plain.header("ETag");
    // Sixteen hex digits of a 64-bit hash and the two quotes: 16 + 2 = 18.
    EXPECT_EQ(tag.size(), 18u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(plain.header("Cache-Control"), "no-cache");
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
    // The answer is made anew and tagged alike each time.
    EXPECT_EQ(get(target).header("ETag"), tag);

    // If-None-Match compares weakly, so the W/ form matches too. In the fourth case the field
    // comes twice and the tag is in the second: a server reading just the first would see "x" and
    // answer 200.
    for (const Headers& held : std::vector<Headers>{{{"If-None-Match", tag}},
                                                    {{"If-None-Match", "W/" + tag}},
                                                    {{"If-None-Match", "\"x\", " + tag}},
                                                    {{"If-None-Match", "\"x\""}, {"If-None-Match", tag}},
                                                    {{"If-None-Match", "*"}}}) {
      // For the case with two fields this shows the second alone, so its trace reads like that of
      // the first case.
      SCOPED_TRACE(held.back().second);
      expectNotModified(ask(target, held), tag);
      expectNotModified(ask(target, held, "HEAD"), tag);
    }
    // A well-formed tag of other bytes, a weak one, the right tag without its opening quote, and a
    // bare word. A field that can't be read counts as no match and brings the whole answer, not an
    // error.
    for (const std::string& other :
         std::vector<std::string>{"\"0000000000000000\"", "W/\"x\"", tag.substr(1), "junk"}) {
      SCOPED_TRACE(other);
      const HttpReply r = ask(target, {{"If-None-Match", other}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, plain.body);
      EXPECT_EQ(r.header("ETag"), tag);
    }
    const HttpReply head = ask(target, {}, "HEAD");
    // Equal lines mean the HEAD has the GET's tag, caching fields and length, though no body
    // follows.
    EXPECT_EQ(headLines(head), headLines(plain));
    EXPECT_EQ(head.body, "");
  }
}

// For each large target and each header that lets gzip win, the compressed answer must unpack to
// the plain body, have a tag of its own and keep to that tag in conditional and HEAD requests.
TEST_F(Negotiation, GzipRoundTripsToTheIdentityBytes) {
  for (const char* target : kLargeTargets) {
    SCOPED_TRACE(target);
    const HttpReply plain = get(target);
    ASSERT_EQ(plain.status, 200);
    // Smaller bodies go out uncompressed even when gzip is accepted, so the checks below would
    // then fail for want of size and not for a wrong choice.
    ASSERT_GE(plain.body.size(), 1024u);
    // Gzip needs no full weight, just one not below identity's. In "deflate, gzip;q=0.5" identity
    // isn't named and ranks behind; in "identity;q=0.5, gzip" it is 0.5 against 1; under "*" the
    // two are equal and the tie goes to gzip.
    for (const char* accepts : {"gzip", "GZIP", "x-gzip", "*", "deflate, gzip;q=0.5", "br, gzip, deflate",
                                "identity;q=0.5, gzip"}) {
      SCOPED_TRACE(accepts);
      const HttpReply packed = ask(target, {{"Accept-Encoding", accepts}});
      ASSERT_EQ(packed.status, 200);
      EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
      EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(packed.header("Content-Type"), plain.header("Content-Type"));
      EXPECT_LT(packed.body.size(), plain.body.size());
      EXPECT_EQ(gunzip(packed.body), plain.body);
      // The tag is taken from the bytes sent, so the two codings of one answer must not share it:
      // a cache could otherwise keep the wrong one on a 304.
      const std::string tag = packed.header("ETag");
      EXPECT_NE(tag, plain.header("ETag"));

      expectNotModified(ask(target, {{"Accept-Encoding", accepts}, {"If-None-Match", tag}}), tag);
      // The identity bytes' tag is not the compressed answer's, nor the reverse.
      EXPECT_EQ(ask(target, {{"Accept-Encoding", accepts}, {"If-None-Match", plain.header("ETag")}}).body,
                packed.body);
      EXPECT_EQ(ask(target, {{"If-None-Match", tag}}).body, plain.body);

      const HttpReply head = ask(target, {{"Accept-Encoding", accepts}}, "HEAD");
      EXPECT_EQ(headLines(head), headLines(packed));
      // The length is that of the compressed body, not of the plain one, though neither is sent.
      EXPECT_EQ(head.header("Content-Length"), std::to_string(packed.body.size()));
      EXPECT_EQ(head.body, "");
    }
    // Gzip loses here in different ways: refused by name even where "*" would allow it, not named
    // at all, ranked below identity (0.5 against 1), or given a weight above 1, which voids the
    // element. The answer must then equal the plain one in its headers too, tag and Vary included.
    for (const char* refuses : {"gzip;q=0", "deflate, br", "identity", "", "*;q=0.5, gzip;q=0",
                                "gzip;q=0.5, identity", "gzip;q=1.5"}) {
      SCOPED_TRACE(refuses);
      const HttpReply r = ask(target, {{"Accept-Encoding", refuses}});
      EXPECT_EQ(headLines(r), headLines(plain));
      EXPECT_EQ(r.body, plain.body);
    }
  }
}

TEST_F(Negotiation, SmallAnswersGoAsTheyAreUnlessOnlyGzipIsTaken) {
  for (const char* target : {"/api/financials/AAPL", "/api/stock/AAPL", "/api/search?q=NOSUCH"}) {
    SCOPED_TRACE(target);
    const HttpReply plain = get(target);
    ASSERT_EQ(plain.status, 200);
    ASSERT_LT(plain.body.size(), 1024u);
    // Gzip is preferred here, but the body is under 1 KiB, so size decides and the tag stays the
    // plain one's.
    const HttpReply asked = ask(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(headLines(asked), headLines(plain));
    EXPECT_EQ(asked.body, plain.body);
    // Both codings refused: the field is disregarded and the bytes go as they are.
    const HttpReply neither = ask(target, {{"Accept-Encoding", "identity;q=0"}});
    EXPECT_EQ(headLines(neither), headLines(plain));
    EXPECT_EQ(neither.body, plain.body);
    // Identity is refused, by name or through "*;q=0", which leaves gzip as the one coding allowed
    // at any size. Body sizes are not compared, as gzip can make a few bytes longer.
    for (const char* onlyGzip : {"gzip, identity;q=0", "*;q=0, gzip;q=0.1"}) {
      SCOPED_TRACE(onlyGzip);
      const HttpReply packed = ask(target, {{"Accept-Encoding", onlyGzip}});
      EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
      EXPECT_EQ(gunzip(packed.body), plain.body);
    }
  }
}

// The targets are those whose content a refresh of AAPL alters. Financials are not among them,
// since a refresh leaves them as they were.
TEST_F(Negotiation, ARefreshThatChangesTheAnswerChangesItsTag) {
  const char* const targets[] = {"/api/stocks", "/api/stock/AAPL", "/api/kline/AAPL",
                                 "/api/indicators/AAPL"};
  std::vector<HttpReply> before;
  // These answers must be fetched before the refresh, as their tags and bodies are the old state
  // that the loop compares with.
  for (const char* target : targets) before.push_back(get(target));
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string tag = before[i].header("ETag");
    // The client still holds the old tag. It must get the new body with a 200, as a 304 would
    // leave it with stale data.
    const HttpReply after = ask(targets[i], {{"If-None-Match", tag}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body, before[i].body);
    EXPECT_NE(after.header("ETag"), tag);
    expectNotModified(ask(targets[i], {{"If-None-Match", after.header("ETag")}}),
                      after.header("ETag"));
  }
}

// No tag, no coding, no caching fields: what they would say of these answers isn't so.
void expectUnnegotiated(const HttpReply& r) {
  EXPECT_FALSE(r.hasHeader("ETag"));
  EXPECT_FALSE(r.hasHeader("Cache-Control"));
  EXPECT_FALSE(r.hasHeader("Vary"));
  EXPECT_FALSE(r.hasHeader("Content-Encoding"));
}

TEST_F(Negotiation, RefreshesErrorsRedirectsAndOtherMethodsAreLeftAlone) {
  // On a read answer "*" would give a 304 and gzip a coded body. A case that was negotiated by
  // mistake thus shows in its status as well as in its headers.
  const Headers asks = {{"Accept-Encoding", "gzip"}, {"If-None-Match", "*"}};
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The 200s matter most: both refreshes and the POST to a read route succeed, yet must bear no
  // tag. The 301 is checked as it comes, not followed.
  const Case cases[] = {
      {"GET", "/api/refresh/AAPL", 200},
      {"POST", "/api/refresh/AAPL", 200},
      {"GET", "/api/kline/AAPL?days=0", 400},
      {"GET", "/api/stock/", 400},
      {"GET", "/api/stock", 301},
      {"POST", "/api/stocks", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply r = ask(c.target, asks, c.method);
    EXPECT_EQ(r.status, c.status);
    expectUnnegotiated(r);
  }
}

TEST(NegotiationAdmin, TheAdminPortAnswersAsItAlwaysHas) {
  ServiceOptions options;
  options.adminPort = true;
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  for (const char* target : {"/livez", "/readyz", "/metrics"}) {
    SCOPED_TRACE(target);
    // The same two fields as for the main port's exceptions: "*" would turn a negotiated probe
    // into a 304, and the 200 below rules that out.
    const HttpReply r = httpRequest(svc.adminPort(), "GET", target, {},
                                    {{"Accept-Encoding", "gzip"}, {"If-None-Match", "*"}});
    EXPECT_EQ(r.status, 200);
    expectUnnegotiated(r);
  }
}

// A 304 is an answer of its own in the metrics, not a 200 and not "other".
TEST(NegotiationAdmin, NotModifiedAnswersAreCountedApart) {
  ServiceOptions options;
  options.adminPort = true;
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  // The service is new, so this is the one 200 its counter for the route should show.
  const HttpReply plain = httpGet(svc.port(), "/api/stocks");
  ASSERT_EQ(plain.status, 200);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/stocks", {},
                          {{"If-None-Match", plain.header("ETag")}}).status,
              304);
  }
  // The scrape goes to the admin port and so adds nothing to the counts of /api/stocks: one plain
  // answer and two conditional ones make 1 and 2.
  const std::string text = httpGet(svc.adminPort(), "/metrics").body;
  EXPECT_EQ(metricSample(text, R"(stock_dashboard_http_requests_total{route="/api/stocks",status="200"})"), 1);
  EXPECT_EQ(metricSample(text, R"(stock_dashboard_http_requests_total{route="/api/stocks",status="304"})"), 2);
  // Absent, or none counted.
  EXPECT_LE(metricSample(text, R"(stock_dashboard_http_requests_total{route="/api/stocks",status="other"})"), 0);
}

}  // namespace
