#include "api/page.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "shell/http/reply.h"
#include "shell/http/system_error.h"

namespace {

constexpr const char* kPagePath = "templates/index.html";
constexpr const char* kNotRegular = "不是普通文件";
constexpr const char* kTooLarge = "超过 16 MiB 的上限";

Response readFailure(const char* operation, int error) {
  std::string message = operation;
  message += ' ';
  message += kPagePath;
  message += ": ";
  message += systemErrorText(error);
  return errorReply(message, 500);
}

Response refusal(const char* why) {
  return errorReply(std::string(kPagePath) + ' ' + why, 500);
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

Response readPage() {
  // Read anew each time, so an edited page is served from the next request on.
  // Without O_NONBLOCK a FIFO in the page's place holds the thread in open() until a writer
  // comes, and every connection on that thread with it (on a regular file the flag changes
  // nothing). Following a symlink is fine: what counts is what the descriptor turns out to be.
  const int fd = ::open(kPagePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return readFailure("open", errno);
  const FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return readFailure("stat", errno);
  // A device (/dev/zero reads on forever) or a FIFO is no page. A directory is left to the
  // read below, which answers for it as it always has ("is a directory").
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refusal(kNotRegular);
  if (st.st_size > kPageSizeLimit) return refusal(kTooLarge);

  Response res;
  res.contentType = kHtmlType;
  // st_size is only a hint: a file may grow while it is read, and some (in /proc) say 0 and
  // read on. Hence one byte past the limit is asked for, and getting it refuses the page.
  res.body.reserve(static_cast<std::size_t>(st.st_size));
  constexpr std::size_t kLimit = kPageSizeLimit;
  char buf[16384];
  while (res.body.size() <= kLimit) {
    const std::size_t want = std::min(sizeof buf, kLimit + 1 - res.body.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n == 0) return res;
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailure("read", errno);
    }
    res.body.append(buf, static_cast<std::size_t>(n));
  }
  return refusal(kTooLarge);
}

}  // namespace

Reply handleIndex(const Request&) { co_return readPage(); }
