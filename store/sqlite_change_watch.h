// Other processes' refreshes of the SQLite file, as store/change_feed.h passes
// them on: a thread of its own asks the file, ten times a second, whether
// anyone has written to it, and then which symbols got new indicator days (a
// refresh's last step).
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds kSqliteChangePoll{100};

void startSqliteChangeWatch();
