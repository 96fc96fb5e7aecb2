// Local dates and times in tests that don't depend on the machine's time zone.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <string>

// The process's time zone set to name for one scope (tzset applied); the previous one comes
// back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* name) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("TZ", name, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};
