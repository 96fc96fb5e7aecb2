// The prefixes of the subtree routes; each handler's path symbol is what follows its own.
#pragma once

#include <string_view>

inline constexpr std::string_view kStockPrefix = "/api/stock/";
inline constexpr std::string_view kKLinePrefix = "/api/kline/";
inline constexpr std::string_view kIndicatorsPrefix = "/api/indicators/";
inline constexpr std::string_view kFinancialsPrefix = "/api/financials/";
inline constexpr std::string_view kRefreshPrefix = "/api/refresh/";
