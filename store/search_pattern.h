// The search query's LIKE pattern, the same on both engines: the term anywhere in the text.
#pragma once

#include <string>
#include <string_view>

// % and _ in the term stay wildcards: users rely on LIKE's own matching.
inline std::string likePatternContaining(std::string_view term) {
  std::string pattern;
  pattern.reserve(term.size() + 2);
  pattern.append("%").append(term).append("%");
  return pattern;
}
