// The stylized facts of daily returns over 100 symbols × 250 days of one seed: no linear
// memory in the returns, heavy tails, volatility that clusters, volume that rises with the
// size of the move. The figures are printed, then held to the thresholds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "simulator/market_model.h"

namespace {

using namespace std::chrono;

double mean(const std::vector<double>& x) {
  return std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double mx = mean(x), my = mean(y);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// The sample autocorrelation at lag, against the whole series' mean and variance.
double autocorrelation(const std::vector<double>& x, std::size_t lag) {
  const double m = mean(x);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    den += (x[i] - m) * (x[i] - m);
    if (i >= lag) num += (x[i] - m) * (x[i - lag] - m);
  }
  return num / den;
}

TEST(MarketFacts, ReturnsOfAHundredSymbolsOverAYearBehaveAsRealOnesDo) {
  constexpr int kSymbols = 100;
  constexpr std::size_t kDays = 250;
  // A Saturday: every day whole.
  const LocalMoment moment{sys_days{2027y / January / 9}, 12 * 3600};
  const MarketHours hours = *parseMarketSessions(kDefaultMarketSessions);
  double lag1 = 0, absMemory = 0, volumeLink = 0;
  std::vector<double> pooled;
  for (int s = 0; s < kSymbols; ++s) {
    std::string symbol = std::to_string(s);
    symbol.insert(0, "SYM");
    const MarketSeries series = marketSeries(7, symbol, hours, moment, kDays + 1);
    ASSERT_EQ(series.candles.size(), kDays + 1);
    std::vector<double> returns, sizes, volumes;
    for (std::size_t i = 1; i < series.candles.size(); ++i) {
      const double r = std::log(series.candles[i].Close / series.candles[i - 1].Close);
      returns.push_back(r);
      sizes.push_back(std::abs(r));
      volumes.push_back(static_cast<double>(series.candles[i].Volume));
    }
    lag1 += autocorrelation(returns, 1);
    double memory = 0;
    for (std::size_t lag = 1; lag <= 5; ++lag) memory += autocorrelation(sizes, lag);
    absMemory += memory / 5;
    volumeLink += correlation(volumes, sizes);
    const double m = mean(returns);
    double var = 0;
    for (double r : returns) var += (r - m) * (r - m);
    const double sd = std::sqrt(var / static_cast<double>(returns.size()));
    for (double r : returns) pooled.push_back((r - m) / sd);
  }
  lag1 /= kSymbols;
  absMemory /= kSymbols;
  volumeLink /= kSymbols;
  double fourth = 0;
  for (double z : pooled) fourth += z * z * z * z;
  const double excessKurtosis = fourth / static_cast<double>(pooled.size()) - 3;
  std::printf(
      "lag-1 autocorrelation %.4f, excess kurtosis %.3f, |return| autocorrelation (lags 1-5) "
      "%.4f, volume/|return| correlation %.4f\n",
      lag1, excessKurtosis, absMemory, volumeLink);
  EXPECT_LT(std::abs(lag1), 0.05);
  EXPECT_GT(excessKurtosis, 1);
  EXPECT_GT(absMemory, 0.1);
  EXPECT_GT(volumeLink, 0.3);
}

}  // namespace
