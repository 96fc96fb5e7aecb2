#include "simulator/market_indicators.h"

#include <cstddef>

namespace {

// The mean of the n values up to values[i], summed anew, oldest first: a running sum kept
// over thousands of days drifts in its last digits, and a reader averaging the candles' own
// closes would see 8.502000000000042 for 8.502.
double meanOfLast(std::span<const double> values, std::size_t i, std::size_t n) {
  const std::size_t from = i + 1 >= n ? i + 1 - n : 0;
  double sum = 0;
  for (std::size_t k = from; k <= i; ++k) sum += values[k];
  return sum / static_cast<double>(i + 1 - from);
}

struct Ema {
  double weight;
  double value = 0;
  bool started = false;
  double add(double x) {
    value = started ? value + weight * (x - value) : x;
    started = true;
    return value;
  }
};

Ema ema(int n) { return Ema{2.0 / (n + 1)}; }

}  // namespace

std::vector<IndicatorFigures> indicatorsOf(std::span<const double> closes) {
  std::vector<IndicatorFigures> out(closes.size());
  Ema fast = ema(12), slow = ema(26), signal = ema(9);
  Ema gains{1.0 / 14}, losses{1.0 / 14};
  for (std::size_t i = 0; i < closes.size(); ++i) {
    IndicatorFigures& f = out[i];
    f.MA5 = meanOfLast(closes, i, 5);
    f.MA10 = meanOfLast(closes, i, 10);
    f.MA20 = meanOfLast(closes, i, 20);
    f.MACD = fast.add(closes[i]) - slow.add(closes[i]);
    f.MACDSignal = signal.add(f.MACD);
    f.RSI = 50;
    if (i > 0) {
      const double change = closes[i] - closes[i - 1];
      const double gain = gains.add(change > 0 ? change : 0);
      const double loss = losses.add(change < 0 ? -change : 0);
      if (gain + loss > 0) f.RSI = 100 * gain / (gain + loss);
    }
  }
  return out;
}
