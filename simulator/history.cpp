/*
 * Builds each history by scattering random values around the stock's current price, newest day
 * first. Every row starts again from that same price, so no day continues from the one before.
 * Dates come from the clock and figures from the process-wide generator, which other callers also
 * advance.
 */
#include "simulator/history.h"

#include <cstdint>
#include <string>

#include "simulator/clock.h"
#include "simulator/random.h"

namespace {

double uniform() { return randFloat64(0, 1); }

// The clock is read anew for every row, so a run across midnight repeats or skips a date.
std::string dateDaysAgo(int days) { return dateText(daysBefore(localTime(nowSeconds()), days)); }

}  // namespace

std::vector<KLineData> generateKLineData(const Stock& stock) {
  std::vector<KLineData> rows;
  rows.reserve(kHistoryDays);
  const double price = stock.CurrentPrice;
  for (int i = 0; i < kHistoryDays; ++i) {
    KLineData& k = rows.emplace_back();
    k.Symbol = stock.Symbol;
    k.Date = dateDaysAgo(i);
    // Separate statements fix which draw feeds which field; inside one expression the order could
    // vary.
    const double u1 = uniform();
    const double u2 = uniform();
    const double u3 = uniform();
    const double u4 = uniform();
    const double u5 = uniform();
    // High and Low are offset from Open, not from price: at price 100, u1 = 0.9 gives Open 104,
    // and u2 = 0.4 then gives High 106.
    k.Open = (u1 - 0.5) * 10 + price;
    k.High = u2 * 5 + k.Open;
    k.Low = k.Open - u3 * 5;
    k.Close = (u4 - 0.5) * 5 + k.Open;
    k.Volume = static_cast<std::int64_t>(u5 * 1000000);
  }
  return rows;
}

std::vector<TechnicalIndicator> generateIndicatorData(const Stock& stock) {
  std::vector<TechnicalIndicator> rows;
  rows.reserve(kHistoryDays);
  const double price = stock.CurrentPrice;
  for (int i = 0; i < kHistoryDays; ++i) {
    TechnicalIndicator& t = rows.emplace_back();
    t.Symbol = stock.Symbol;
    t.Date = dateDaysAgo(i);
    const double u1 = uniform();
    const double u2 = uniform();
    const double u3 = uniform();
    const double u4 = uniform();
    t.RSI = u1 * 40 + 30;
    t.MACD = u2 * 10 - 5;
    t.MACDSignal = (u3 - 0.5) * 2 + t.MACD;
    t.MA5 = (u4 - 0.5) * 5 + price;
    // The fifth and sixth draws happen in these two statements, so swapping them would exchange
    // the values' sources.
    t.MA10 = (uniform() - 0.5) * 8 + price;
    t.MA20 = (uniform() - 0.5) * 12 + price;
    t.UpdateTime = nowUpdateTimeText();
  }
  return rows;
}
