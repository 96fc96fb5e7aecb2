#include "tests/support/json.h"

// Boost.JSON compiled into this one file, header-only.
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

boost::json::value parseJson(std::string_view text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) ADD_FAILURE() << "not JSON (" << ec.message() << "): " << text;
  return v;
}
