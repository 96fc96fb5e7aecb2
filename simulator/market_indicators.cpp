#include "simulator/market_indicators.h"

#include <cstddef>

namespace {

// The running mean of the last n values, over a sum kept as values come and go.
struct Window {
  std::size_t n;
  double sum = 0;
  double add(std::span<const double> values, std::size_t i) {
    sum += values[i];
    if (i >= n) sum -= values[i - n];
    return sum / static_cast<double>(i < n ? i + 1 : n);
  }
};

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
  Window ma5{5}, ma10{10}, ma20{20};
  Ema fast = ema(12), slow = ema(26), signal = ema(9);
  Ema gains{1.0 / 14}, losses{1.0 / 14};
  for (std::size_t i = 0; i < closes.size(); ++i) {
    IndicatorFigures& f = out[i];
    f.MA5 = ma5.add(closes, i);
    f.MA10 = ma10.add(closes, i);
    f.MA20 = ma20.add(closes, i);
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
