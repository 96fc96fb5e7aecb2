/*
 * Parses JSON for checks and reports bad text as a test failure, not an exception.
 */
#include "tests/support/json.h"

// Boost.JSON compiled into this one file, header-only.
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

boost::json::value parseJson(std::string_view text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // ADD_FAILURE doesn't leave the function, so the test goes on with the null value.
  if (ec) ADD_FAILURE() << "not JSON (" << ec.message() << "): " << text;
  return v;
}

std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  if (!v.is_object()) return keys;
  for (const auto& entry : v.as_object()) keys.emplace_back(entry.key());
  return keys;
}
