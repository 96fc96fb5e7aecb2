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

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of the Content-Length header in head, or -1.
long contentLength(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    constexpr std::string_view kName = "content-length:";
    if (head.size() - at < kName.size()) break;
    if (strncasecmp(head.data() + at, kName.data(), kName.size()) != 0) continue;
    std::size_t v = at + kName.size();
    while (v < head.size() && head[v] == ' ') ++v;
    long length = -1;
    std::from_chars(head.data() + v, head.data() + head.size(), length);
    return length;
  }
  return -1;
}

}  // namespace

int exchange(int fd, std::string_view path, std::string& body) {
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!sendAll(fd, request)) return 0;

  std::string data;
  char chunk[16384];
  std::size_t headEnd = std::string::npos;
  long length = -1;
  // Bounded: a head over 64 KiB or a body over 256 MiB is not an answer of this service.
  while (data.size() < (256u << 20)) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        length = contentLength(std::string_view(data).substr(0, headEnd + 2));
        if (length < 0) return 0;
      } else if (data.size() > 65536) {
        return 0;
      }
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + static_cast<std::size_t>(length)) {
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  if (headEnd == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  body.assign(data, headEnd + 4, static_cast<std::size_t>(length));
  return std::atoi(data.c_str() + 9);
}
