/*
 * Compares the JSON text produced for strings, lists, objects and maps with the exact bytes
 * expected. The string tests run tables through one helper that appends to an empty string. The
 * writer tests make their calls in document order, a key before its value, and read the text once
 * everything is closed. What beginList returns has to go to the endList that closes the same list.
 */
#include "shell/http/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesQuotesControlsHtmlAndLineSeparators) {
  const struct {
    std::string_view input;
    const char* text;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"JPMorgan Chase & Co.", R"("JPMorgan Chase \u0026 Co.")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"股票不存在", "\"股票不存在\""},
      {"emoji 🚀 é", "\"emoji 🚀 é\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str(c.input), c.text);
  }
}

TEST(JsonString, EachByteOutsideValidUtf8BecomesOneReplacementCharacter) {
  // The count follows the bytes, not the broken sequence: the two bytes of a cut-off character
  // give two replacements. The literal before "A" is split because A would be read as another hex
  // digit.
  const struct {
    std::string_view input;
    const char* text;
  } cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // a sequence cut short
      {"\xe4\xb8" "A", R"("\ufffd\ufffdA")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
      {"\xf0\x9f\x9a\x80", "\"\xf0\x9f\x9a\x80\""},  // valid four bytes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str(c.input), c.text);
  }
}

TEST(JsonWriter, CompactObjectsListsAndNullForEmptyLists) {
  JsonWriter json;
  const auto outer = json.beginList();
  json.beginObject();
  json.key("id");
  // The smallest 64-bit integer has no literal of its own, as its positive half does not fit the
  // type.
  json.integer(-9223372036854775807 - 1);
  json.key("tags");
  const auto inner = json.beginList();
  json.endList(inner);
  json.key("name");
  json.string("x");
  json.endObject();
  json.beginObject();
  json.endObject();
  json.endList(outer);
  EXPECT_EQ(json.text(), R"([{"id":-9223372036854775808,"tags":null,"name":"x"},{}])");

  JsonWriter empty;
  empty.endList(empty.beginList());
  EXPECT_EQ(empty.text(), "null");
}

TEST(JsonWriter, MapObjectsWriteKeysInByteOrder) {
  JsonWriter json;
  // Byte order puts capitals first, so Zed precedes message.
  JsonEntry entries[] = {
      {"symbol", std::string_view("AAPL")},
      {"price", 101.0},
      {"message", std::string_view("数据刷新成功")},
      {"update_time", std::string_view("2026-12-20 10:00:00")},
      {"Zed", std::int64_t{1}},
  };
  writeMap(json, entries);
  EXPECT_EQ(json.text(),
            R"({"Zed":1,"message":"数据刷新成功","price":101,"symbol":"AAPL","update_time":"2026-12-20 10:00:00"})");
}

}  // namespace
