/*
 * Drives the functions that take an HTTP request target apart, and encodePath, which goes the
 * other way. decodeTarget cuts the query off and percent-decodes only the path, so the query stays
 * raw until queryParam or queryParams picks a name out of it and decodes that value. The tests
 * share no state, and SCOPED_TRACE puts a row's input into its failure message.
 */
#include "shell/http/target.h"

#include <gtest/gtest.h>

namespace {

// A ".." at the root is dropped instead of failing. The trailing slash survives only where the
// text itself ends in one: "/a/./" keeps it, "/api/stock/." does not.
TEST(CleanPath, CollapsesDotsAndSlashesKeepingATrailingSlash) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"api/stocks", "/api/stocks"},
      {"/api//stocks", "/api/stocks"},
      {"/api/./stocks", "/api/stocks"},
      {"/api/x/../stocks", "/api/stocks"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/api/stock/.", "/api/stock"},
      {"/api/stock/A/B", "/api/stock/A/B"},
      {"/api/stock/..a", "/api/stock/..a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
}

TEST(DecodeTarget, SplitsAndDecodesOriginAndAbsoluteForms) {
  const struct {
    const char* target;
    bool ok;
    // A view with its own length, because one expected path holds a NUL: "/api/stock/" is 11
    // bytes, and the NUL and the x make 13. A const char* would end at 11.
    std::string_view path;
    const char* query;
  } cases[] = {
      {"/api/stock/BRK%2FB", true, "/api/stock/BRK/B", ""},
      {"/api/search?q=a%20b&x", true, "/api/search", "q=a%20b&x"},
      {"/a+b", true, "/a+b", ""},  // '+' is only a blank in queries
      {"/%E6%B5%8B", true, "/测", ""},
      {"/api/stock/%00x", true, std::string_view("/api/stock/\0x", 13), ""},
      {"/p?", true, "/p", ""},
      {"/p?a?b", true, "/p", "a?b"},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"/bad%", false, "", ""},
      {"http://example.test/api/stocks?x=1", true, "/api/stocks", "x=1"},
      {"http://example.test", true, "/", ""},
      {"http://example.test:80/a", true, "/a", ""},
      {"http://example.test:80x/api/stocks", false, "", ""},
      {"http://example.test:x", false, "", ""},
      {"*", false, "", ""},
      {"example.test:443", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path;
    std::string_view query;
    ASSERT_EQ(decodeTarget(c.target, path, query), c.ok);
    // For a rejected target the outputs are not compared, so the empty path and query in those
    // rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(EncodePath, EscapesAllButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(encodePath("/api/stock/AZaz09-._~"), "/api/stock/AZaz09-._~");
  EXPECT_EQ(encodePath("/a b?#%&+=;:@!$'()*,"), "/a%20b%3F%23%25%26%2B%3D%3B%3A%40%21%24%27%28%29%2A%2C");
  EXPECT_EQ(encodePath("/股"), "/%E8%82%A1");
  EXPECT_EQ(encodePath(std::string_view("/\0\r\n", 4)), "/%00%0D%0A");
}

TEST(QueryParam, FirstDecodedValueSkippingPairsThatDontParse) {
  const struct {
    const char* query;
    // Keeps a name without a value, which gives "", apart from a name that is absent, which gives
    // nullopt.
    std::optional<std::string> q;
  } cases[] = {
      {"q=apple", "apple"},
      {"q=a+b%20c", "a b c"},
      {"x=1&q=2&q=3", "2"},
      {"q=%zz&q=ok", "ok"},
      {"q%zz=1&q=ok", "ok"},
      {"q", ""},
      {"q=", ""},
      {"&&q=%26", "&"},
      {"q=%25_", "%_"},
      {"Q=upper", std::nullopt},
      {"x=1", std::nullopt},
      {"", std::nullopt},
      {"q=%E8%82%A1", "股"},
      {"q=a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(queryParam(c.query, "q"), c.q);
  }
}

// A pair that doesn't decode leaves no empty entry behind, while "days" and "days=" each add one.
TEST(QueryParams, GivesEveryValueOfTheNameInOrder) {
  using Values = std::vector<std::string>;
  const struct {
    const char* query;
    Values values;
  } cases[] = {
      {"", {}},
      {"x=1", {}},
      {"days=5", {"5"}},
      {"days=5&days=5", {"5", "5"}},
      {"days=1&x=2&days=%33", {"1", "3"}},
      {"days&days=", {"", ""}},
      {"days=%zz&days=2", {"2"}},
      {"Days=1&days=2", {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(queryParams(c.query, "days"), c.values);
  }
}

}  // namespace
