// Reading one series out of the Prometheus text exposition that /metrics answers.
#pragma once

#include <sstream>
#include <string>

// The value of one series ("name{labels} value", labels as the exposition writes them), -1
// when absent.
inline double metricSample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}
