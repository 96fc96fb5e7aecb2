// Time-stamped log lines on standard error ("YYYY/MM/DD HH:MM:SS message"), and the fatal
// form that ends the process with status 1.
#pragma once

#include <string_view>

void logLine(std::string_view message);

// Writes the line and exits at once with status 1; nothing is closed or flushed first.
[[noreturn]] void logFatal(std::string_view message);
