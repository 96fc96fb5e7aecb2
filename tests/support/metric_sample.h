// Values read out of a Prometheus text exposition (an admin port's /metrics): one series's, or
// the sum of every series of a metric.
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

// The sum of every series of the metric name (each "name{...} value" line, and a bare
// "name value"); 0 when it has none yet.
inline double metricTotal(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  double total = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with(name) || line.size() == name.size()) continue;
    if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
    total += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return total;
}
