// What a history request asks for with its days, from and to parameters: the plain answer
// when it names none of them, the dates it picks otherwise, or why it can't be answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/queries.h"

// The most dates one dated history answers, and what it answers with from or to alone.
inline constexpr std::int64_t kMostHistoryDays = 1000;

struct HistoryAsk {
  std::optional<HistoryDates> picks;  // none: the plain answer, the 100 newest rows
  std::string refusal;                // the 400's text; empty when the request is sound
};

// Reads the raw query: days an integer from 1 to 1000, from and to dates (YYYY-MM-DD, real
// calendar dates, from not after to), each at most once; other parameters are ignored.
HistoryAsk readHistoryAsk(std::string_view rawQuery);

// True for ten characters YYYY-MM-DD naming a day of the Gregorian calendar, year 0001 on.
bool isCalendarDate(std::string_view text);
