#include "shell/server/access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AccessLogField, KeepsTextAndEscapesBytesThatAreNotOrThatSplitTheLine) {
  const struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"/api/stocks", "/api/stocks"},
      {"/api/search?q=%25x&a=1", "/api/search?q=%25x&a=1"},  // escapes as sent, not decoded
      {"/股票?q=贵州茅台", "/股票?q=贵州茅台"},
      {"/é\u00a0", "/é\u00a0"},           // two-byte forms, no-break space included
      {"/\U0001F600", "/\U0001F600"},     // four bytes
      {"/\U0010FFFF", "/\U0010FFFF"},     // the last code point
      // Bytes that are no UTF-8 at all, or no well-formed sequence.
      {"/\xff\xfe", "/\\xFF\\xFE"},
      {"/a\x80z", "/a\\x80z"},                        // a continuation byte alone
      {"/\xe8\x82", "/\\xE8\\x82"},                   // a sequence cut short at the end
      {"/\xe8\x82z", "/\\xE8\\x82z"},                 // and before another byte
      {"/\xc0\xaf", "/\\xC0\\xAF"},                   // an overlong '/'
      {"/\xe0\x80\xaf", "/\\xE0\\x80\\xAF"},          // overlong in three bytes
      {"/\xed\xa0\x80", "/\\xED\\xA0\\x80"},          // a surrogate
      {"/\xf4\x90\x80\x80", "/\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
      {"/\xf8\x88\x80\x80\x80", "/\\xF8\\x88\\x80\\x80\\x80"},
      {"/\xe8\x82\xa1\xff", "/股\\xFF"},              // text, then a stray byte
      // Control characters, C1 ones too though well-formed.
      {std::string("/a\0b", 4), "/a\\x00b"},
      {"/a\tb\r\n", "/a\\x09b\\x0D\\x0A"},
      {"/\x1b[31mred", "/\\x1B[31mred"},
      {"/\x7f", "/\\x7F"},
      {"/\xc2\x9b" "31m", "/\\xC2\\x9B31m"},
      {"/\xc2\x85", "/\\xC2\\x85"},
      // What would split the field or make an escape ambiguous.
      {"/a b", "/a\\x20b"},
      {"/a\\x41", "/a\\x5Cx41"},
      {"/\"q\"", "/\\x22q\\x22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string out = "before ";
    appendEscapedField(out, c.field);
    EXPECT_EQ(out, "before " + c.shown);
  }
}

}  // namespace
