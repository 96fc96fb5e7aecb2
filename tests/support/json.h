// Parsing answers in tests, so checks can look at values and not only at bytes.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

// The parsed value; a null value (and a test failure) when text isn't JSON.
boost::json::value parseJson(std::string_view text);

// The keys of a JSON object in the order they were written; none for anything else.
std::vector<std::string> keysOf(const boost::json::value& v);
