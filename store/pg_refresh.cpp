#include "store/pg_refresh.h"

PgParams stockParams(const Stock& s) {
  PgParams p;
  p.text(s.Symbol);
  p.text(s.Name);
  p.real(s.CurrentPrice);
  p.real(s.Change);
  p.real(s.ChangePercent);
  p.text(s.MarketCap);
  p.real(s.PERatio);
  p.real(s.ROE);
  p.real(s.DebtRatio);
  p.text(s.UpdateTime);
  return p;
}

PgParams candleParams(std::span<const KLineData> rows) {
  PgParams p;
  p.array(rows, &KLineData::Symbol);
  p.array(rows, &KLineData::Date);
  p.array(rows, &KLineData::Open);
  p.array(rows, &KLineData::High);
  p.array(rows, &KLineData::Low);
  p.array(rows, &KLineData::Close);
  p.array(rows, &KLineData::Volume);
  return p;
}

PgParams indicatorParams(std::span<const TechnicalIndicator> rows) {
  PgParams p;
  p.array(rows, &TechnicalIndicator::Symbol);
  p.array(rows, &TechnicalIndicator::Date);
  p.array(rows, &TechnicalIndicator::RSI);
  p.array(rows, &TechnicalIndicator::MACD);
  p.array(rows, &TechnicalIndicator::MACDSignal);
  p.array(rows, &TechnicalIndicator::MA5);
  p.array(rows, &TechnicalIndicator::MA10);
  p.array(rows, &TechnicalIndicator::MA20);
  p.array(rows, &TechnicalIndicator::UpdateTime);
  return p;
}
