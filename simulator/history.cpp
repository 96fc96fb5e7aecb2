#include "simulator/history.h"

#include <cstdint>

#include "simulator/clock.h"
#include "simulator/random.h"

namespace {

double uniform() { return randFloat64(0, 1); }

// The clock is read anew for every row, so a run across midnight repeats or skips a date.
std::string dateDaysAgo(int days) { return dateText(daysBefore(localTime(nowSeconds()), days)); }

}  // namespace

std::optional<std::string> storeKLineData(WriteSession& session, Stock stock) {
  Statement st = session.prepare(
      "INSERT INTO klines (symbol, date, open, high, low, close, volume) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!st) return st.error();
  const double price = stock.CurrentPrice;
  for (int i = 0; i < kHistoryDays; ++i) {
    const std::string date = dateDaysAgo(i);
    const double u1 = uniform();
    const double u2 = uniform();
    const double u3 = uniform();
    const double u4 = uniform();
    const double u5 = uniform();
    const double open = (u1 - 0.5) * 10 + price;
    const double high = u2 * 5 + open;
    const double low = open - u3 * 5;
    const double close = (u4 - 0.5) * 5 + open;
    const auto volume = static_cast<std::int64_t>(u5 * 1000000);
    st.bind(1, stock.Symbol);
    st.bind(2, date);
    st.bind(3, open);
    st.bind(4, high);
    st.bind(5, low);
    st.bind(6, close);
    st.bind(7, volume);
    const Step step = st.step();
    st.reset();
    if (step == Step::Error) return st.error();
  }
  return std::nullopt;
}

std::optional<std::string> storeIndicatorData(WriteSession& session, Stock stock) {
  Statement st = session.prepare(
      "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return st.error();
  const double price = stock.CurrentPrice;
  for (int i = 0; i < kHistoryDays; ++i) {
    const std::string date = dateDaysAgo(i);
    const double u1 = uniform();
    const double u2 = uniform();
    const double u3 = uniform();
    const double u4 = uniform();
    const double rsi = u1 * 40 + 30;
    const double macd = u2 * 10 - 5;
    const double macdSignal = (u3 - 0.5) * 2 + macd;
    const double ma5 = (u4 - 0.5) * 5 + price;
    const double ma10 = (uniform() - 0.5) * 8 + price;
    const double ma20 = (uniform() - 0.5) * 12 + price;
    st.bind(1, stock.Symbol);
    st.bind(2, date);
    st.bind(3, rsi);
    st.bind(4, macd);
    st.bind(5, macdSignal);
    st.bind(6, ma5);
    st.bind(7, ma10);
    st.bind(8, ma20);
    st.bind(9, nowUpdateTimeText());
    const Step step = st.step();
    st.reset();
    if (step == Step::Error) return st.error();
  }
  return std::nullopt;
}
