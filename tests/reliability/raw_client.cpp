/*
 * Drives a server over plain loopback TCP and measures a process from outside it. A connection
 * sends raw bytes and collects whatever comes back; streamRequest does both at once from two
 * threads, and splitReplies cuts such a byte stream into HTTP replies. The remaining functions
 * share no state with these: they read descriptor counts and memory sizes from /proc, or raise the
 * calling process's own descriptor limit.
 */
#include "tests/reliability/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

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
    // A failed connect leaves the same -1 as a failed socket call, so callers test fd() once and
    // the destructor doesn't close twice.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process. A partial write is carried on by the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The timeout bounds the whole call, not each read, so a server that trickles bytes can't extend
// it. Bytes received before the timeout are returned with closed left unset.
RawConnection::Received RawConnection::receiveUntilClosed(std::chrono::milliseconds timeout) {
  Received r;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed too, not only an orderly end of stream.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r;
}

RawConnection::Received streamRequest(int port, std::string_view head, std::string_view filler,
                                      std::size_t fillerBytes, std::string_view tail,
                                      std::chrono::milliseconds timeout) {
  RawConnection conn(port);
  if (conn.fd() < 0) return {};
  std::thread sender([&] {
    if (!conn.send(head)) return;
    std::string block;
    while (block.size() < 65536) block += filler;
    // The block holds whole fillers, so the pattern runs on unbroken from one send to the next.
    // With a 10-byte filler it is 65540 bytes; a fillerBytes of 100000 goes out as 65540, then
    // 34460.
    for (std::size_t sent = 0; sent < fillerBytes;) {
      const std::size_t n = std::min(block.size(), fillerBytes - sent);
      if (!conn.send(std::string_view(block).substr(0, n))) return;
      sent += n;
    }
    conn.send(tail);
  });
  RawConnection::Received got = conn.receiveUntilClosed(timeout);
  ::shutdown(conn.fd(), SHUT_RDWR);  // a sender blocked on a full window gives up
  // The thread uses conn and the arguments by reference, so it must end before this function
  // returns.
  sender.join();
  return got;
}

// Empty input gives no replies and complete true. Replies parsed before a truncated or malformed
// one are kept.
std::vector<HttpReply> splitReplies(std::string_view bytes, bool& complete) {
  std::vector<HttpReply> replies;
  complete = true;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    // Eager parsing lets one put go on from the header into the body. It stops at the message's
    // end, so used is where the next pipelined reply begins.
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done() && !ec && used < bytes.size()) {
      used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    }
    if (ec || !parser.is_done()) {
      complete = false;
      break;
    }
    HttpReply reply;
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = res.body();
    replies.push_back(std::move(reply));
    bytes.remove_prefix(used);
  }
  return replies;
}

namespace {

// The descriptors of a process whose link target starts with prefix.
int countDescriptors(int pid, std::string_view prefix) {
  std::error_code ec;
  int n = 0;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    // A descriptor closed between the listing and this read is skipped.
    if (!linkError && target.string().starts_with(prefix)) ++n;
  }
  return ec ? -1 : n;
}

}  // namespace

int openDescriptors(int pid) { return countDescriptors(pid, ""); }

int openSockets(int pid) { return countDescriptors(pid, "socket:"); }

namespace {

long statusKiB(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

}  // namespace

bool raiseOpenFileLimit(unsigned long want) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  // The soft limit is never lowered, and never exceeds the hard one: soft 1024 with hard 4096
  // becomes 4096, enough for a want of 2700.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, 65536));
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= want;
}

long residentKiB(int pid) { return statusKiB(pid, "VmRSS:"); }

long peakResidentKiB(int pid) { return statusKiB(pid, "VmHWM:"); }
