#include "shell/http/system_error.h"

#include <cctype>
#include <cstring>

std::string systemErrorText(int error) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(error, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
