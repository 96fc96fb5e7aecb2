// The four market records, each one table row in memory and one object on the wire, with
// their field lists: JSON key and member, in the order of the object's keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

template <class R>
struct Field {
  std::string_view key;
  std::variant<std::int64_t R::*, double R::*, std::string R::*> member;
};

struct Stock {
  std::int64_t ID = 0;
  std::string Symbol;
  std::string Name;
  double CurrentPrice = 0;
  double Change = 0;
  double ChangePercent = 0;
  std::string MarketCap;
  double PERatio = 0;
  double ROE = 0;
  double DebtRatio = 0;
  std::string UpdateTime;
  bool operator==(const Stock&) const = default;
};

struct KLineData {
  std::string Symbol;
  std::string Date;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  std::int64_t Volume = 0;
};

struct TechnicalIndicator {
  std::int64_t ID = 0;
  std::string Symbol;
  std::string Date;
  double RSI = 0;
  double MACD = 0;
  double MACDSignal = 0;
  double MA5 = 0;
  double MA10 = 0;
  double MA20 = 0;
  std::string UpdateTime;
};

struct Financials {
  std::int64_t ID = 0;
  std::string Symbol;
  double Revenue = 0;
  double Profit = 0;
  double ROE = 0;
  double DebtToEquity = 0;
  std::string UpdateTime;
};

// The keys are also the column names, so a whole-row reader uses the full list and a
// reader of some columns uses a slice of it.
inline constexpr Field<Stock> kStockFields[] = {
    {"id", &Stock::ID},
    {"symbol", &Stock::Symbol},
    {"name", &Stock::Name},
    {"current_price", &Stock::CurrentPrice},
    {"change", &Stock::Change},
    {"change_percent", &Stock::ChangePercent},
    {"market_cap", &Stock::MarketCap},
    {"pe_ratio", &Stock::PERatio},
    {"roe", &Stock::ROE},
    {"debt_ratio", &Stock::DebtRatio},
    {"update_time", &Stock::UpdateTime},
};

inline constexpr Field<KLineData> kKLineFields[] = {
    {"symbol", &KLineData::Symbol},
    {"date", &KLineData::Date},
    {"open", &KLineData::Open},
    {"high", &KLineData::High},
    {"low", &KLineData::Low},
    {"close", &KLineData::Close},
    {"volume", &KLineData::Volume},
};

inline constexpr Field<TechnicalIndicator> kIndicatorFields[] = {
    {"id", &TechnicalIndicator::ID},
    {"symbol", &TechnicalIndicator::Symbol},
    {"date", &TechnicalIndicator::Date},
    {"rsi", &TechnicalIndicator::RSI},
    {"macd", &TechnicalIndicator::MACD},
    {"macd_signal", &TechnicalIndicator::MACDSignal},
    {"ma5", &TechnicalIndicator::MA5},
    {"ma10", &TechnicalIndicator::MA10},
    {"ma20", &TechnicalIndicator::MA20},
    {"update_time", &TechnicalIndicator::UpdateTime},
};

inline constexpr Field<Financials> kFinancialsFields[] = {
    {"id", &Financials::ID},
    {"symbol", &Financials::Symbol},
    {"revenue", &Financials::Revenue},
    {"profit", &Financials::Profit},
    {"roe", &Financials::ROE},
    {"debt_to_equity", &Financials::DebtToEquity},
    {"update_time", &Financials::UpdateTime},
};
