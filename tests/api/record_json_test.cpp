// A record laid out in one piece (writeRecord<fields>) against the field-by-field writer it
// stands in for: the same bytes for any field values, in a list or alone, and the same
// failure for a real JSON cannot carry.
#include "api/record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Written {
  std::string text;
  std::string failure;
};

// Each record as a list entry, then the last alone: the comma before a record and the object
// written first both come from the writer's state.
template <const auto& fields>
std::pair<Written, Written> bothWays(const std::vector<RecordOf<fields>>& records) {
  using R = RecordOf<fields>;
  auto write = [&](auto writeOne) {
    JsonWriter list;
    const auto token = list.beginList();
    for (const R& r : records) writeOne(list, r);
    list.endList(token);
    JsonWriter alone;
    writeOne(alone, records.back());
    return Written{list.text() + "\n" + alone.text(), list.failure() + "|" + alone.failure()};
  };
  return {write([](JsonWriter& json, const R& r) { writeRecord<fields>(json, r); }),
          write([](JsonWriter& json, const R& r) {
            writeRecord(json, r, std::span<const Field<R>>(fields));
          })};
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(RecordJson, LaidOutInOnePieceAsFieldByField) {
  const std::string everyEscape = "q\" b\\ <a>&b \b\f\n\r\t \x01\x1f \xE2\x80\xA8\xE2\x80\xA9 \xFF\xC3";
  const struct {
    const char* name;
    std::vector<Stock> stocks;
  } cases[] = {
      {"plain", {{1, "AAPL", "Apple Inc.", 157, -3.43, 4.02894860685668, "$446T", 27.5, 26, 86.1,
                  "2026-12-21 05:22:37"}}},
      {"empty strings and zeros", {{}, {}}},
      {"strings that need escapes",
       {{7, everyEscape, "JPMorgan Chase & Co.", 1, 2, 3, everyEscape, 4, 5, 6, "\xE4\xB8\xAD"}}},
      // Every byte of a long string its longest escape: the room made for the record must
      // hold six bytes for each.
      {"a long string of escapes", {{2, std::string(5000, '<'), std::string(3000, '\x01'), 1, 2, 3,
                                     std::string(2000, '"'), 4, 5, 6, std::string(4000, '&')}}},
      {"extreme numbers",
       {{std::numeric_limits<std::int64_t>::min(), "A", "a", -0.0, 1e-300, -1.7976931348623157e308,
         "m", 5e-324, 123456789.123456789, -0.001, "t"},
        {std::numeric_limits<std::int64_t>::max(), "B", "b", 1e21, 999999999.99999988, 1e-7,
         "m", 9007199254740993.0, -42, 0.1, "t"}}},
      {"a real JSON cannot carry", {{1, "A", "a", 1, kNaN, 2, "m", 3, 4, 5, "t"}}},
      {"an infinity after good records",
       {{1, "A", "a", 1, 2, 3, "m", 4, 5, 6, "t"}, {2, "B", "b", 1, 2, -kInf, "m", kInf, 5, 6, "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [fast, fieldwise] = bothWays<kStockFields>(c.stocks);
    EXPECT_EQ(fast.text, fieldwise.text);
    EXPECT_EQ(fast.failure, fieldwise.failure);
  }
}

// The other records' lists: integers, reals and texts in other orders, the history's first
// field a string, the financials' an integer.
TEST(RecordJson, EveryRecordsFieldListLaidOutAsFieldByField) {
  {
    const auto [fast, fieldwise] = bothWays<kKLineFields>(
        {{"AAPL", "2026-12-21", 159.34288465091538, 161.7532278429348, 154.89523149142434,
          159.0946619088475, 303733},
         {"", "", -1e-9, kInf, 0, 1, -1}});
    EXPECT_EQ(fast.text, fieldwise.text);
    EXPECT_EQ(fast.failure, fieldwise.failure);
  }
  {
    const auto [fast, fieldwise] = bothWays<kIndicatorFields>(
        {{0, "", "2026-12-20", 46.49420002408175, -0.898258651265877, -0.6861430685328149,
          155.3392816436231, 156.05023424360925, 162.95, ""},
         {9, "<X>", "d", 1, 2, 3, 4, 5, 6, "u"}});
    EXPECT_EQ(fast.text, fieldwise.text);
    EXPECT_EQ(fast.failure, fieldwise.failure);
  }
  {
    const auto [fast, fieldwise] =
        bothWays<kFinancialsFields>({{3, "MSFT", 2.1e11, -5.5e9, 0.35, 1.25, "2026-12-21"}});
    EXPECT_EQ(fast.text, fieldwise.text);
    EXPECT_EQ(fast.failure, fieldwise.failure);
  }
}

}  // namespace
