// One series' value read out of a Prometheus text exposition (an admin port's /metrics).
#pragma once

#include <sstream>
#include <string>

// The value of the series "name{labels}" as the exposition's line "name{labels} value" has
// it; -1 when no line has it.
inline double metricSample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}
