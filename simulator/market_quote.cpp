#include "simulator/market_quote.h"

#include <cmath>
#include <cstdio>

#include "simulator/clock.h"
#include "simulator/market_indicators.h"
#include "simulator/market_model.h"
#include "simulator/quote.h"

std::string marketCapText(double dollars) {
  const bool trillions = dollars >= 1e12;
  const double amount = dollars / (trillions ? 1e12 : 1e9);
  // Decimals enough for three significant digits, none below the hundreds.
  int decimals = amount > 0 ? 2 - static_cast<int>(std::floor(std::log10(amount))) : 2;
  if (decimals < 0) decimals = 0;
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "$%.*f%s", decimals, amount, trillions ? "T" : "B");
  return std::string(text, static_cast<std::size_t>(n));
}

MarketRefresh fetchMarketRefresh(const Market& market, std::string_view symbol, std::time_t now,
                                 std::size_t days) {
  MarketRefresh out;
  const std::uint64_t seed = market.seed;
  MarketSeries series =
      marketSeries(seed, symbol, market.hours, localMoment(market.zone, now), days);
  if (series.candles.empty()) return out;
  const std::string stamp = updateTimeText(localTime(now));
  const std::vector<IndicatorFigures> figures = indicatorsOf(series.closes);
  const std::size_t skipped = figures.size() - series.candles.size();
  for (std::size_t i = 0; i < series.candles.size(); ++i) {
    const IndicatorFigures& f = figures[skipped + i];
    TechnicalIndicator& t = out.indicators.emplace_back();
    t.Symbol = std::string(symbol);
    t.Date = series.candles[i].Date;
    t.RSI = f.RSI;
    t.MACD = f.MACD;
    t.MACDSignal = f.MACDSignal;
    t.MA5 = f.MA5;
    t.MA10 = f.MA10;
    t.MA20 = f.MA20;
    t.UpdateTime = stamp;
  }

  const MarketProfile p = marketProfile(seed, symbol);
  out.financials.Symbol = std::string(symbol);
  out.financials.Revenue = p.Revenue;
  out.financials.Profit = p.YearlyProfit;
  out.financials.ROE = p.ROE;
  out.financials.DebtToEquity = p.DebtToEquity;
  out.financials.UpdateTime = stamp;

  const std::size_t n = series.closes.size();
  const double price = series.closes[n - 1];
  const double cap = price * p.SharesOutstanding;
  Stock& q = out.quote;
  q.Symbol = std::string(symbol);
  q.Name = getCompanyName(symbol);
  q.CurrentPrice = price;
  if (n > 1) {
    const double previous = series.closes[n - 2];
    q.Change = std::round((price - previous) * 100) / 100;
    q.ChangePercent = (price - previous) / previous * 100;
  }
  q.MarketCap = marketCapText(cap);
  q.PERatio = cap / p.YearlyProfit;
  q.ROE = p.ROE;
  q.DebtRatio = p.DebtToEquity / (1 + p.DebtToEquity) * 100;
  q.UpdateTime = stamp;
  out.candles = std::move(series.candles);
  return out;
}
