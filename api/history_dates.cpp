/*
 * Turns a raw query string into the dates a history request picks, or into the text that refuses
 * it. Each parameter is first fetched and checked for repeats, then checked for its own form, and
 * last the two dates are compared with each other. The first check to fail decides the refusal, so
 * a request with several mistakes hears of one.
 */
#include "api/history_dates.h"

#include <vector>

#include "shell/http/target.h"

namespace {

bool allDigits(std::string_view text) {
  // Without this the loop would accept an empty text, and an empty days would be read as a number.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits already checked by allDigits, and few of them: callers pass at most four, so n
// stays within 9999 and can't overflow.
int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The parameter's one value, none when absent; false when it is given more than once.
bool onlyValue(std::string_view rawQuery, std::string_view name,
               std::optional<std::string>& value) {
  std::vector<std::string> values = queryParams(rawQuery, name);
  if (values.size() > 1) return false;
  if (!values.empty()) value = std::move(values.front());
  return true;
}

std::string givenTwice(std::string_view name) {
  return "参数 " + std::string(name) + " 只能给出一次";
}

std::string notADate(std::string_view name) {
  return "参数 " + std::string(name) + " 须为 YYYY-MM-DD 格式的日期";
}

}  // namespace

bool isCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return false;
  const int year = number(y), month = number(m), day = number(d);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when 400 divides them: 2000-02-29 passes, 1900-02-29 is refused.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

HistoryAsk readHistoryAsk(std::string_view rawQuery) {
  std::optional<std::string> days, from, to;
  if (!onlyValue(rawQuery, "days", days)) return {std::nullopt, givenTwice("days")};
  if (!onlyValue(rawQuery, "from", from)) return {std::nullopt, givenTwice("from")};
  if (!onlyValue(rawQuery, "to", to)) return {std::nullopt, givenTwice("to")};
  if (!days && !from && !to) return {};

  HistoryDates picks;
  picks.days = kMostHistoryDays;
  if (days) {
    // Digits only: no sign, no exponent, no blank; more than four can't be within the range.
    const int n = allDigits(*days) && days->size() <= 4 ? number(*days) : 0;
    // An empty value, "-5" and "10000" have all become 0 by now, so they get the same refusal as
    // "0" and "1001".
    if (n < 1 || n > kMostHistoryDays) return {std::nullopt, "参数 days 须为 1 到 1000 的整数"};
    picks.days = n;
  }
  if (from) {
    if (!isCalendarDate(*from)) return {std::nullopt, notADate("from")};
    picks.from = std::move(*from);
  }
  if (to) {
    if (!isCalendarDate(*to)) return {std::nullopt, notADate("to")};
    picks.to = std::move(*to);
  }
  // Both texts have a fixed width with the year first, so comparing characters compares dates:
  // "2024-02-10" is greater than "2024-01-31" at the month's second digit. Equal dates pass and
  // pick a single day.
  if (!picks.from.empty() && !picks.to.empty() && picks.from > picks.to) {
    return {std::nullopt, "参数 from 不能晚于 to"};
  }
  return {std::move(picks), {}};
}
