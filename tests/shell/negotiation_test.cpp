// The read answers' negotiation without sockets: Accept-Encoding's weights and the choice of
// gzip, If-None-Match against a tag, the tag's hash, and the answer that goes out of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/server/accept_encoding.h"
#include "shell/server/conditional.h"
#include "shell/server/entity_tag.h"
#include "shell/server/representation.h"
#include "tests/support/gunzip.h"

namespace {

// Each step of the negotiation is called directly, from the smallest up. codingWeights turns an
// Accept-Encoding field into two weights, useGzip chooses from these and the body's size,
// noneMatchHolds compares a field with a tag, and entityTag makes the tag from a hash of the
// bytes. The last tests call represent, where the steps meet: it takes a client's preferences and
// a finished answer and returns what is to be sent. Most tests walk a table of cases and share no
// state, so a new case is a new row.
struct WeightCase {
  std::optional<std::string_view> field;
  int gzip;
  int identity;
};

// Weights are whole thousandths, so q=0.25 is 250 and q=0.001 is 1. An identity that neither its
// name nor "*" covers weighs 1, the least above a refusal: still allowed, but never ahead of a
// gzip that is accepted.
TEST(AcceptEncoding, WeighsEachCodingAsTheFieldSays) {
  // "*" speaks just for codings the field doesn't name. "*, gzip;q=0" therefore gives gzip 0 and
  // identity 1000, and "*;q=0, gzip" the reverse, 1000 and 0. An element with a malformed weight
  // is dropped whole and doesn't count as a plain "gzip" of 1000.
  const WeightCase cases[] = {
      {std::nullopt, 0, 1},
      {"", 0, 1},
      {" , ,", 0, 1},
      {"gzip", 1000, 1},
      {"GZip", 1000, 1},
      {"x-gzip", 1000, 1},
      {"gzip, deflate, br", 1000, 1},
      {"deflate, br", 0, 1},
      {"gzip;q=0", 0, 1},
      {"gzip; q=0.5", 500, 1},
      {"gzip ;Q=0.25 ", 250, 1},
      {"gzip;q=1.000", 1000, 1},
      {"gzip;q=0.001", 1, 1},
      {"gzip;q=1.001", 0, 1},     // no qvalue: the element is ignored
      {"gzip;q=0.0001", 0, 1},
      {"gzip;q=", 0, 1},
      {"gzip;q=.5", 0, 1},
      {"gzip;q=2", 0, 1},
      {"gzip;level=9;q=0.3", 300, 1},  // other parameters don't count
      {"gzip;q=0.3;q=0.6", 600, 1},    // the last q
      {"gzip;q=0, gzip;q=0.4", 400, 1},  // named twice: the highest
      {"*", 1000, 1000},
      {"*;q=0", 0, 0},
      {"*;q=0, gzip", 1000, 0},
      {"*;q=0.2, identity;q=0.7", 200, 700},
      {"*, gzip;q=0", 0, 1000},
      {"identity;q=0", 0, 0},
      {"identity;q=0, gzip;q=0.1", 100, 0},
      {"identity", 0, 1000},
      {"gzip;q=0.8, identity;q=0.9", 800, 900},
  };
  for (const auto& c : cases) {
    // An absent field and an empty one weigh alike but are separate cases, so the trace tells them
    // apart.
    SCOPED_TRACE(c.field ? std::string(*c.field) : "absent");
    const CodingWeights w = codingWeights(c.field);
    EXPECT_EQ(w.gzip, c.gzip);
    EXPECT_EQ(w.identity, c.identity);
  }
}

TEST(AcceptEncoding, GzipsLargeAnswersItIsPreferredFor) {
  struct Case {
    CodingWeights weights;
    std::size_t size;
    bool gzip;
  };
  // The limit itself is large enough: at equal weights kCompressFrom bytes are compressed and one
  // byte fewer is not. Size counts only while identity is allowed, hence the 5 bytes at {100, 0}
  // that are compressed.
  const Case cases[] = {
      {{1000, 1000}, kCompressFrom, true},
      {{1000, 1000}, kCompressFrom - 1, false},
      {{0, 1000}, 1u << 20, false},
      {{500, 1000}, 1u << 20, false},  // the client prefers the bytes as they are
      {{500, 500}, 1u << 20, true},
      {{1, 1}, 1u << 20, true},        // identity not named: behind gzip at any weight
      {{100, 0}, 5, true},             // identity refused: gzip at any size
      {{0, 0}, 1u << 20, false},       // both refused: the field is disregarded
      {{0, 0}, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.weights.gzip) + "/" + std::to_string(c.weights.identity) +
                 " size " + std::to_string(c.size));
    EXPECT_EQ(useGzip(c.weights, c.size), c.gzip);
  }
}

TEST(IfNoneMatch, MatchesTheTagWeaklyInAListOrStar) {
  // The quotes are part of the tag as it is passed in, which is why the unquoted form below
  // doesn't match.
  constexpr std::string_view tag = "\"0123abcd\"";
  struct Case {
    std::optional<std::string_view> field;
    bool holds;
  };
  // Empty list elements are skipped, but one malformed element spoils the whole field: with junk
  // in the middle the right tag after it no longer counts. "*" holds only when it stands alone.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"*", true},
      {" * ", true},
      {"\"0123abcd\"", true},
      {"W/\"0123abcd\"", true},
      {"\"other\", \"0123abcd\"", true},
      {"\"0123abcd\",\"other\"", true},
      {", ,\"0123abcd\",", true},
      {"\t\"0123abcd\"\t", true},
      {"\"0123ABCD\"", false},
      {"0123abcd", false},         // unquoted
      {"\"0123abcd", false},       // unclosed
      {"w/\"0123abcd\"", false},   // the weak prefix is case-sensitive
      {"\"other\"", false},
      {"\"\"", false},
      {"\"0123abcd\" \"x\"", false},   // no comma between: no list, nothing matches
      {"\"x\", junk, \"0123abcd\"", false},
      {"*, \"0123abcd\"", false},
      {"\"0123abcd\"x", false},
      {"\"01 23\"", false},         // a space is no tag character
      {"\"a\\\"b\", \"0123abcd\"", false},  // no escapes in a tag: the backslash's quote ends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field ? std::string(*c.field) : "absent");
    EXPECT_EQ(noneMatchHolds(c.field, tag), c.holds);
  }
}

TEST(EntityTag, IsXxh64AsXxhsumPrintsIt) {
  // xxhsum -H1's figures: the empty input, a tail alone, and 32-byte stripes with every tail.
  EXPECT_EQ(xxh64(""), 0xef46db3751d8e999u);
  EXPECT_EQ(xxh64("abc"), 0x44bc2cf5ad770999u);
  // The lengths choose the paths through the hash. This one has 64 bytes, two stripes and no tail.
  // The next has 63, one stripe and a tail of 31, taken as three eights, a four and three single
  // bytes. The last has 59, whose tail of 27 skips the four.
  EXPECT_EQ(xxh64("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?"),
            0xc02a83e75f3ed6edu);
  EXPECT_EQ(xxh64("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!"),
            0xaa4dcad69fac0eb3u);
  EXPECT_EQ(xxh64("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW"),
            0x8191adb08ed354beu);
  // The length is given because the text ends in a NUL, at which a plain literal would be cut. The
  // literal is split since E is a hex digit and would join the \x80 escape. Bytes above 0x7f show
  // whether characters are read as unsigned.
  EXPECT_EQ(xxh64(std::string_view("\xff\x80" "ETag\0", 7)), 0xb0096f24d95733bau);
  EXPECT_EQ(entityTag(""), "\"ef46db3751d8e999\"");
}

AnswerPreferences asking(std::optional<std::string> acceptEncoding,
                          std::optional<std::string> ifNoneMatch = std::nullopt) {
  // Both members are optional strings, so a swapped order would compile and silently exchange the
  // two fields.
  return {std::move(acceptEncoding), std::move(ifNoneMatch)};
}

// The text depends on the size alone, so two calls give the same bytes and the same tag, which the
// tests below rely on. Its repeating rows compress well.
Response pageAnswer(std::size_t size) {
  Response res;
  res.contentType = "text/html; charset=utf-8";
  for (std::size_t i = 0; res.body.size() < size; ++i) res.body += "<p>row " + std::to_string(i) + "</p>\n";
  // The loop stops after the row that reaches the size, usually a little past it; this cuts the
  // body to exactly the size asked for.
  res.body.resize(size);
  return res;
}

TEST(Representation, TagsTheBytesSentAndGzipsWhenAsked) {
  const Response plain = represent({}, pageAnswer(50000));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, pageAnswer(50000).body);
  EXPECT_EQ(plain.contentEncoding, "");
  // The tag is worked out again from the body returned. For the compressed answer below it must
  // likewise come from the packed bytes, not from the page before packing.
  EXPECT_EQ(plain.etag, entityTag(plain.body));
  EXPECT_TRUE(plain.varyEncoding);
  EXPECT_EQ(plain.cacheControl, "no-cache");

  const Response packed = represent(asking("gzip"), pageAnswer(50000));
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.contentEncoding, "gzip");
  EXPECT_EQ(packed.contentType, plain.contentType);
  EXPECT_LT(packed.body.size(), plain.body.size());
  EXPECT_EQ(gunzip(packed.body), plain.body);
  EXPECT_EQ(packed.etag, entityTag(packed.body));
  EXPECT_NE(packed.etag, plain.etag);
  EXPECT_TRUE(packed.varyEncoding);
}

TEST(Representation, AnswersNotModifiedOnlyForTheRepresentationHeld) {
  // Both tags come from represent itself, on the same page that the loop builds again for each
  // case.
  const std::string plainTag = represent({}, pageAnswer(5000)).etag;
  const std::string packedTag = represent(asking("gzip"), pageAnswer(5000)).etag;
  struct Case {
    AnswerPreferences preferences;
    int status;
  };
  // Holding the tag of the other coding is no match in either direction, so the client gets a 200
  // with the bytes it now asks for.
  const Case cases[] = {
      {asking(std::nullopt, plainTag), 304},
      {asking(std::nullopt, "W/" + plainTag), 304},
      {asking(std::nullopt, "*"), 304},
      {asking("gzip", packedTag), 304},
      {asking("gzip", plainTag), 200},
      {asking(std::nullopt, packedTag), 200},
      {asking(std::nullopt, "\"0000000000000000\""), 200},
  };
  for (const auto& c : cases) {
    // Each case sets ifNoneMatch, so it can be dereferenced; a new row without one would need
    // value_or here.
    SCOPED_TRACE(c.preferences.acceptEncoding.value_or("-") + " / " + *c.preferences.ifNoneMatch);
    const Response res = represent(c.preferences, pageAnswer(5000));
    EXPECT_EQ(res.status, c.status);
    // The coding is chosen before the tags are compared, so a 304 too bears the tag of the
    // representation this client would have been sent.
    EXPECT_EQ(res.etag, c.preferences.acceptEncoding ? packedTag : plainTag);
    EXPECT_TRUE(res.varyEncoding);
    EXPECT_EQ(res.cacheControl, "no-cache");
    // With no body there is nothing for a type or a coding to describe, so represent must clear
    // both.
    if (c.status == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.contentType, "");
      EXPECT_EQ(res.contentEncoding, "");
    }
  }
}

}  // namespace
