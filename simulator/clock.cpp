/*
 * Gets the time through a replaceable function pointer, breaks it into local calendar fields and
 * formats those as text. Callers pass nowSeconds() to localTime(), may step the result with
 * daysBefore(), then hand it to a text function. The atomic pointer is the only state the
 * functions share.
 */
#include "simulator/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

std::atomic<std::time_t (*)()> gClockSource{nullptr};

}  // namespace

std::time_t nowSeconds() {
  // One load serves both the test and the call, so a concurrent reset to nullptr cannot slip in
  // between.
  if (auto now = gClockSource.load(std::memory_order_acquire)) return now();
  return std::time(nullptr);
}

void setClockSource(std::time_t (*now)()) { gClockSource.store(now, std::memory_order_release); }

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

std::tm daysBefore(const std::tm& local, int days) {
  using namespace std::chrono;
  const year_month_day from{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)},
                            day{unsigned(local.tm_mday)}};
  // Counting in days carries across months and years: 2024-03-01 less 1 day is 2024-02-29.
  const sys_days stepped = sys_days{from} - std::chrono::days{days};
  const year_month_day to{stepped};
  std::tm out = local;
  out.tm_year = int(to.year()) - 1900;
  out.tm_mon = int(unsigned(to.month())) - 1;
  out.tm_mday = int(unsigned(to.day()));
  out.tm_wday = int(weekday{stepped}.c_encoding());
  // tm_yday counts from 0, so 1 February gives 31.
  out.tm_yday = int((stepped - sys_days{to.year() / January / 1}).count());
  out.tm_isdst = -1;  // unknown without a time-zone lookup; nothing here reads it
  return out;
}

std::string dateText(const std::tm& local) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string updateTimeText(const std::tm& local) {
  char text[80];
  // Six ints of up to 11 characters and five separators fit in 80 bytes, so n is the full length.
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string nowUpdateTimeText() { return updateTimeText(localTime(nowSeconds())); }
