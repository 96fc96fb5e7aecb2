// STOCK_TEST_CLOCK: the simulator's clock started at a chosen instant and left to run on, so
// that a test sees a year's or a month's turn, a leap day or midnight on whatever day it
// runs. Not an operator's setting: the log's stamps and every timeout keep the real clock.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

// The Unix time of an instant written "YYYY-MM-DDTHH:MM:SS" and then "Z" or an offset from
// UTC "+HH:MM" or "-HH:MM" (2026-12-31T23:59:58+08:00). nullopt for anything else, a day the
// calendar doesn't have (2027-02-29) or an hour past 23 included.
[[nodiscard]] std::optional<std::time_t> parseInstant(std::string_view text);

// From now on the simulator's clock reads start, and runs on from there at the pace of the
// machine's monotonic clock (a step of the wall clock doesn't move it).
void startTestClock(std::time_t start);
