// What the readers' end-to-end tests share: a service per test, stock rows written from
// outside it, and the key order of answered objects.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

// A fresh service in a scratch directory for each test.
class ServedFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.start()) << svc_.log(); }
  HttpReply get(const std::string& target) { return httpGet(svc_.port(), target); }
  void refresh(const std::string& symbol) {
    const HttpReply r = get("/api/refresh/" + symbol);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  TestService svc_;
};

// The keys of a JSON object in the order they were written; none for anything else.
inline std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  if (!v.is_object()) return keys;
  for (const auto& entry : v.as_object()) keys.emplace_back(entry.key());
  return keys;
}

// An INSERT of one full stocks row; price and the rest are SQL literals.
inline std::string stockRow(const std::string& symbol, const std::string& name,
                            const std::string& price, const std::string& changePercent,
                            const std::string& updateTime) {
  return "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, "
         "pe_ratio, roe, debt_ratio, update_time) VALUES ('" +
         symbol + "', '" + name + "', " + price + ", -1.25, " + changePercent + ", '$417B', 20, 15, 40, '" +
         updateTime + "');";
}
