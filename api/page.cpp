#include "api/page.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "shell/reply.h"
#include "shell/system_error.h"

namespace {

constexpr const char* kPagePath = "templates/index.html";

Response readFailure(const char* operation, int error) {
  std::string message = operation;
  message += ' ';
  message += kPagePath;
  message += ": ";
  message += systemErrorText(error);
  return errorReply(message, 500);
}

}  // namespace

Response handleIndex(const Request&) {
  // Read anew each time, so an edited page is served from the next request on.
  const int fd = ::open(kPagePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readFailure("open", errno);
  Response res;
  res.contentType = kHtmlType;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return readFailure("read", error);
    }
    res.body.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return res;
}
