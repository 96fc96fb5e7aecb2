#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, and callers report the reason connect() failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an error return here instead of a SIGPIPE
    // that would end the process. A send may also take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Matches the name without regard to case and returns a view into head, valid only as long as
// head's bytes are. The search starts after the first CR LF, which skips the status line. An
// absent header and an empty one both give an empty view.
std::string_view headerValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    // The length test comes first so that the colon's position lies inside head; requiring the
    // colon there keeps a longer name with the same beginning from matching.
    if (head.size() - at <= name.size() || head[at + name.size()] != ':') continue;
    if (strncasecmp(head.data() + at, name.data(), name.size()) != 0) continue;
    std::size_t v = at + name.size() + 1;
    while (v < head.size() && head[v] == ' ') ++v;
    const std::size_t end = head.find("\r\n", v);
    return head.substr(v, end == std::string_view::npos ? head.size() - v : end - v);
  }
  return {};
}

// headers holds complete lines, each with its own CR LF, since the blank line ending the request
// is added straight after them.
Answer fetchAnswer(int fd, std::string_view path, std::string_view headers) {
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += headers;
  request += "\r\n";
  Answer answer;
  if (!sendAll(fd, request)) return answer;

  std::string data;
  char chunk[16384];
  std::size_t headEnd = std::string::npos;
  long length = -1;
  // Bounded: a head over 64 KiB or a body over 256 MiB is not an answer of this service.
  while (data.size() < (256u << 20)) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // Keeps the CR LF of the last header line but not the blank line, so each header line ends
        // alike.
        const std::string_view head = std::string_view(data).substr(0, headEnd + 2);
        const int status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
        const std::string_view field = headerValue(head, "content-length");
        // These answers have no body, yet a 304 may state the length a 200 would have had; waiting
        // for those bytes would block.
        if (status == 304 || status == 204) {
          length = 0;
        } else if (std::from_chars(field.data(), field.data() + field.size(), length).ec != std::errc()) {
          return answer;
        }
      } else if (data.size() > 65536) {
        return answer;
      }
    }
    // Evaluated only once the head is found, when length has been set: a head ending at 100 with
    // length 50 needs 154 bytes, 4 of them the blank line's.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + static_cast<std::size_t>(length)) {
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close or an error before the stated length has arrived discards what was read.
    if (n <= 0) return answer;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  if (headEnd == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
  answer.head.assign(data, 0, headEnd + 2);
  answer.body.assign(data, headEnd + 4, static_cast<std::size_t>(length));
  answer.wireBytes = headEnd + 4 + static_cast<std::size_t>(length);
  answer.status = std::atoi(data.c_str() + 9);
  return answer;
}

int exchange(int fd, std::string_view path, std::string& body) {
  Answer answer = fetchAnswer(fd, path, {});
  body = std::move(answer.body);
  return answer.status;
}
