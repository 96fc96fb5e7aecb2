#include "simulator/market_history.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "simulator/market_quote.h"

namespace {

// Far enough back for a service left unrefreshed for years; beyond it the history starts
// again from a year.
constexpr std::int64_t kMostDaysMade = 3000;

// The index of the trading day on date (YYYY-MM-DD); nullopt for text that is no trading date.
std::optional<std::int64_t> tradingIndexOf(const MarketHours& hours, std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto read = [&](std::size_t at, std::size_t n, auto& out) {
    const char* begin = date.data() + at;
    auto [end, ec] = std::from_chars(begin, begin + n, out);
    return ec == std::errc() && end == begin + n;
  };
  if (!read(0, 4, y) || !read(5, 2, m) || !read(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t index = tradingDayAtOrBefore(hours, std::chrono::sys_days{ymd});
  if (index < 0 || tradingDate(hours, index) != std::chrono::sys_days{ymd}) return std::nullopt;
  return index;
}

bool sameCandle(const KLineData& a, const KLineData& b) {
  return a.Date == b.Date && a.Open == b.Open && a.High == b.High && a.Low == b.Low &&
         a.Close == b.Close && a.Volume == b.Volume;
}

// The update time is the refresh's, not the day's.
bool sameDay(const TechnicalIndicator& a, const TechnicalIndicator& b) {
  return a.Date == b.Date && a.RSI == b.RSI && a.MACD == b.MACD && a.MACDSignal == b.MACDSignal &&
         a.MA5 == b.MA5 && a.MA10 == b.MA10 && a.MA20 == b.MA20;
}

}  // namespace

std::size_t marketDaysToMake(const MarketHours& hours, std::int64_t newest,
                             std::span<const KLineData> stored) {
  std::int64_t days = static_cast<std::int64_t>(kMarketRefreshDays);
  if (!stored.empty()) {
    if (const auto oldest = tradingIndexOf(hours, stored.front().Date);
        oldest && *oldest <= newest && newest - *oldest < kMostDaysMade) {
      days = newest - *oldest + 1;
    }
  }
  return static_cast<std::size_t>(std::min(days, newest + 1));
}

std::string firstDateToWrite(const MarketHours& hours, std::span<const KLineData> made,
                             std::span<const TechnicalIndicator> madeDays,
                             std::span<const KLineData> stored,
                             std::span<const TechnicalIndicator> storedDays) {
  if (stored.empty() || made.empty() || stored.size() != storedDays.size()) return "";
  const std::optional<std::int64_t> firstMade = tradingIndexOf(hours, made.front().Date);
  const std::optional<std::int64_t> lastMade = tradingIndexOf(hours, made.back().Date);
  const std::optional<std::int64_t> firstStored = tradingIndexOf(hours, stored.front().Date);
  if (!firstMade || !lastMade || !firstStored) return "";
  if (*firstStored < *firstMade) return "";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto at = static_cast<std::size_t>(*firstStored - *firstMade) + i;
    if (at >= made.size() || stored[i].Date != made[at].Date ||
        storedDays[i].Date != made[at].Date) {
      return "";
    }
    if (i + 1 == stored.size()) break;  // the newest may have been stored partial
    if (!sameCandle(stored[i], made[at]) || !sameDay(storedDays[i], madeDays[at])) return "";
  }
  return stored.back().Date;
}
