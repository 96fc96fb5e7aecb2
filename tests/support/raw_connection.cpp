#include "tests/support/raw_connection.h"

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

bool hasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

RawConnection::RawConnection(int port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connecting so the window is small from the start (a client that won't read).
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Keeps the destructor from closing this number again, when it may belong to another
    // descriptor.
    fd_ = -1;
  }
}

namespace {

// host:port as a socket address, IPv4 or IPv6; false when host is neither.
bool socketAddress(const std::string& host, int port, sockaddr_storage& address, socklen_t& size) {
  address = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof v4;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof v6;
    return true;
  }
  return false;
}

}  // namespace

RawConnection::RawConnection(const std::string& host, int port, const std::string& from) {
  sockaddr_storage to{};
  socklen_t toSize = 0;
  if (!socketAddress(host, port, to, toSize)) return;
  fd_ = ::socket(to.ss_family, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_storage local{};
  socklen_t localSize = 0;
  // The port is chosen at connect, as for any client: bound now, it would be kept from every
  // listener on the wildcard address, another test's service among them.
  const int late = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
  // An empty from leaves the source address to the kernel. One of a different family than host
  // fails at bind.
  const bool bound = from.empty() || (socketAddress(from, 0, local, localSize) &&
                                      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), localSize) == 0);
  if (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), toSize) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part: if 60 of 100 bytes go, the next pass sends 40. MSG_NOSIGNAL
    // makes a closed peer an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawConnection::Received RawConnection::receive(std::chrono::milliseconds timeout,
                                               const std::function<bool(std::string_view)>& enough) {
  Received r;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  char buf[65536];
  // Without enough, reading goes on until the close or the deadline.
  while (!enough || !enough(r.bytes)) {
    // Worked out anew on each pass, so a peer that trickles bytes can't stretch the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r;
}
