// Stock rows written from outside the service, for the readers' end-to-end tests.
#pragma once

#include <string>

#include "tests/support/sql.h"

// An INSERT of one full stocks row; price and the rest are SQL literals.
inline std::string stockRow(const std::string& symbol, const std::string& name,
                            const std::string& price, const std::string& changePercent,
                            const std::string& updateTime) {
  return "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, "
         "pe_ratio, roe, debt_ratio, update_time) VALUES ('" +
         symbol + "', '" + name + "', " + price + ", -1.25, " + changePercent + ", '$417B', 20, 15, 40, '" +
         updateTime + "');";
}
