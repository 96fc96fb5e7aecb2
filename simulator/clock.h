// The simulator's clock: Unix seconds (replaceable in tests), local calendar days, and the
// date and update-time texts stored with every row.
#pragma once

#include <ctime>
#include <string>

// The current Unix time in whole seconds.
std::time_t nowSeconds();

// Test seam: while set, nowSeconds() returns now(); nullptr restores the system clock.
void setClockSource(std::time_t (*now)());

// t as local wall-clock time.
std::tm localTime(std::time_t t);

// The same local time of day, days calendar days earlier: the date is stepped on the
// calendar, not by 24-hour periods, so a daylight-saving change in between never moves it
// to a neighbouring day.
std::tm daysBefore(const std::tm& local, int days);

// "YYYY-MM-DD".
std::string dateText(const std::tm& local);
// "YYYY-MM-DD HH:MM:SS".
std::string updateTimeText(const std::tm& local);

// The update-time text of nowSeconds().
std::string nowUpdateTimeText();
