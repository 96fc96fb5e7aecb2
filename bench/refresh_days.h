// The dates a refresh writes its rows under, for the benchmark's floors.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// count dates as YYYY-MM-DD in local time, today first, one day back each.
inline std::vector<std::string> lastDays(int count) {
  std::vector<std::string> dates;
  const std::time_t today = std::time(nullptr);
  for (int day = 0; day < count; ++day) {
    std::tm local{};
    std::time_t t = today;
    localtime_r(&t, &local);
    local.tm_mday -= day;  // mktime steps back across months and years
    local.tm_isdst = -1;
    t = std::mktime(&local);
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    dates.emplace_back(text);
  }
  return dates;
}
