// Parsing answers in tests, so checks can look at values and not only at bytes.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

// The parsed value; a null value (and a test failure) when text isn't JSON.
boost::json::value parseJson(std::string_view text);
