// The indicators of a close series, every day's from all the closes up to it.
#pragma once

#include <span>
#include <vector>

struct IndicatorFigures {
  double RSI = 0;
  double MACD = 0;        // DIF: EMA12 − EMA26
  double MACDSignal = 0;  // DEA: EMA9 of DIF
  double MA5 = 0;
  double MA10 = 0;
  double MA20 = 0;
};

// One entry per close, in the same order. MAn: the mean of the last n closes (of all of them
// while there are fewer). Each EMA starts at its first value, EMA(n) weighting the newest by
// 2/(n+1). RSI(14): Wilder's averages of the gains and the losses (the newest weighted 1/14),
// started at the first change; 100 × gain / (gain + loss), 50 on the first day and while
// both are zero.
std::vector<IndicatorFigures> indicatorsOf(std::span<const double> closes);
