#include "store/sqlite_row.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <optional>
#include <variant>

#include "store/query_columns.h"

namespace {

TEST(ParseDecimalReal, TakesOnlyWholeDecimalTexts) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1500000000", 1.5e9}, {"1.5e9", 1.5e9}, {"-2.5", -2.5}, {"+3", 3}, {".5", 0.5},
      {"5.", 5}, {"1E-3", 0.001}, {"-0", -0.0}, {"007", 7},
      {"", std::nullopt}, {"n/a", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt},
      {"Infinity", std::nullopt}, {"nan", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"1e400", std::nullopt},
      {"1.2.3", std::nullopt}, {"١٢", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double out = 42;
    EXPECT_EQ(parseDecimalReal(c.text, out), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(out, *c.value);
    }
    if (!c.value) {
      EXPECT_EQ(out, 42);  // untouched on failure
    }
  }
}

TEST(ParseDecimalInteger, TakesOnlyWholeIntegerTextsWithin64Bits) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0}, {"999999", 999999}, {"-42", -42}, {"+42", 42},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {" 1", std::nullopt}, {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t out = 42;
    EXPECT_EQ(parseDecimalInteger(c.text, out), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(out, *c.value);
    }
  }
}

// One value of each storage class, selected from a real statement.
class ColumnFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  sqlite3_stmt* select(const char* expr) {
    sqlite3_finalize(stmt_);
    const std::string sql = std::string("SELECT ") + expr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return stmt_;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

TEST_F(ColumnFixture, ConvertsEachStorageClassAsRowsNeed) {
  using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
  const struct {
    const char* expr;
    Value asInteger;  // monostate: the value does not convert
    Value asReal;
    Value asText;
  } cases[] = {
      {"42", std::int64_t{42}, 42.0, std::string("42")},
      {"-2.5", {}, -2.5, std::string("-2.5")},
      {"7.0", std::int64_t{7}, 7.0, std::string("7.0")},
      {"'123'", std::int64_t{123}, 123.0, std::string("123")},
      {"'1.5e9'", {}, 1.5e9, std::string("1.5e9")},
      {"'n/a'", {}, {}, std::string("n/a")},
      {"''", {}, {}, std::string("")},
      {"NULL", {}, {}, {}},
      {"x'00ff'", {}, {}, {}},
      {"9e300*9e300", {}, HUGE_VAL, std::string("Inf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::int64_t i = 0;
    EXPECT_EQ(readSqliteColumn(select(c.expr), 0, i), !std::holds_alternative<std::monostate>(c.asInteger));
    if (auto* want = std::get_if<std::int64_t>(&c.asInteger)) {
      EXPECT_EQ(i, *want);
    }
    double d = 0;
    EXPECT_EQ(readSqliteColumn(select(c.expr), 0, d), !std::holds_alternative<std::monostate>(c.asReal));
    if (auto* want = std::get_if<double>(&c.asReal)) {
      EXPECT_EQ(d, *want);
    }
    std::string s;
    EXPECT_EQ(readSqliteColumn(select(c.expr), 0, s), !std::holds_alternative<std::monostate>(c.asText));
    if (auto* want = std::get_if<std::string>(&c.asText)) {
      EXPECT_EQ(s, *want);
    }
  }
}

// The list reads' row reader, its columns fixed when compiling, against the reader that walks
// a column list at run time: the same rows convert, to the same fields.
TEST_F(ColumnFixture, RowsReadWithFixedColumnsAsWithAColumnList) {
  const struct {
    const char* row;  // date, open, high, low, close, volume
    bool converts;
  } cases[] = {
      {"'2026-01-02', 1.5, 2, 3.25, 4e0, 5", true},
      {"20260102, '1.5', '2', ' 3', 4, 5.0", false},  // a blank before a number
      {"20260102, '1.5', '-2', '3e2', 4, '6'", true},  // numbers from decimal texts
      {"'d', 1, 2, 3, 4, 7.5", false},  // a volume with a fraction
      {"'d', 1, NULL, 3, 4, 5", false},
      {"NULL, 1, 2, 3, 4, 5", false},
      {"'d', 1, 2, 3, x'01', 5", false},
      {"'d', 1, 2, 3, 4", false},  // a result of another width
      {"'d', 1, 2, 3, 4, 5, 6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    sqlite3_stmt* stmt = select(c.row);
    KLineData fixed;
    KLineData walked;
    EXPECT_EQ(readRowOf<kKLineColumns>(stmt, fixed), c.converts);
    EXPECT_EQ(readRow(SqliteRow{stmt}, kKLineColumns, walked), c.converts);
    if (!c.converts) continue;
    EXPECT_EQ(fixed.Date, walked.Date);
    EXPECT_EQ(fixed.Open, walked.Open);
    EXPECT_EQ(fixed.High, walked.High);
    EXPECT_EQ(fixed.Low, walked.Low);
    EXPECT_EQ(fixed.Close, walked.Close);
    EXPECT_EQ(fixed.Volume, walked.Volume);
  }
}

TEST_F(ColumnFixture, TextsKeepEmbeddedNulBytes) {
  sqlite3_finalize(stmt_);
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT ?", -1, &stmt_, nullptr), SQLITE_OK);
  sqlite3_bind_text(stmt_, 1, "a\0b", 3, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
  std::string s;
  ASSERT_TRUE(readSqliteColumn(stmt_, 0, s));
  EXPECT_EQ(s, std::string("a\0b", 3));
}

}  // namespace
