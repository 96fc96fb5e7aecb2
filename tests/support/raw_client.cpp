#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

RawConnection::Received streamRequest(int port, std::string_view head, std::string_view filler,
                                      std::size_t fillerBytes, std::string_view tail,
                                      std::chrono::milliseconds timeout) {
  RawConnection conn(port);
  if (conn.fd() < 0) return {};
  // The thread uses this function's locals by reference, so it must be joined before they go out
  // of scope.
  std::thread sender([&] {
    if (!conn.send(head)) return;
    // filler must not be empty, even when fillerBytes is 0, or the block would never reach its
    // size.
    std::string block;
    while (block.size() < 65536) block += filler;
    // With a 65536-byte block and fillerBytes of 100000, this sends 65536 and then 34464 bytes, so
    // the last filler may be cut short.
    for (std::size_t sent = 0; sent < fillerBytes;) {
      const std::size_t n = std::min(block.size(), fillerBytes - sent);
      if (!conn.send(std::string_view(block).substr(0, n))) return;
      sent += n;
    }
    conn.send(tail);
  });
  RawConnection::Received got = conn.receiveUntilClosed(timeout);
  ::shutdown(conn.fd(), SHUT_RDWR);  // a sender blocked on a full window gives up
  sender.join();
  return got;
}

HttpReply requestOn(RawConnection& conn, std::string_view target,
                    std::chrono::milliseconds timeout) {
  if (conn.fd() < 0 || !conn.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
    return {};
  }
  bool complete = false;
  // The connection stays open after the answer, so the wait ends on one complete reply rather than
  // on a close.
  const auto got = conn.receive(timeout, [&complete](std::string_view bytes) {
    return splitReplies(bytes, complete).size() == 1 && complete;
  });
  // Split again because receive() also returns on a timeout or a close, when the reply may be
  // partial.
  const auto replies = splitReplies(got.bytes, complete);
  return replies.size() == 1 && complete ? replies[0] : HttpReply{};
}

bool closedUnanswered(RawConnection& conn, std::chrono::milliseconds timeout) {
  // The send may fail already, on a connection reset as it was accepted.
  conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // A server that merely stays silent leaves closed false when the timeout passes, and so doesn't
  // count.
  const auto got = conn.receiveUntilClosed(timeout);
  return got.closed && got.bytes.empty();
}

namespace {

// The descriptors of a process whose link target ("socket:[123]", a path) matches.
int countDescriptors(int pid, const std::function<bool(const std::string&)>& matches) {
  std::error_code ec;
  int n = 0;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // Separate from ec: a descriptor closed since the listing is just skipped, while an unreadable
    // folder gives -1.
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && matches(target.string())) ++n;
  }
  return ec ? -1 : n;
}

}  // namespace

// A process that asks about itself also counts the descriptor used for the listing.
int openDescriptors(int pid) {
  return countDescriptors(pid, [](const std::string&) { return true; });
}

int openSockets(int pid) {
  return countDescriptors(pid, [](const std::string& target) { return target.starts_with("socket:"); });
}

namespace {

// One row of the kernel's TCP tables: "sl local rem st tx_queue:rx_queue tr:when retrnsmt uid
// timeout inode", addresses as hex "address:port".
struct TcpRow {
  int localPort = -1;
  int remotePort = -1;
  std::string state;  // in hex: "01" established, "08" closed by the peer (CLOSE_WAIT)
  long sendQueue = 0;
  // On a listening socket the kernel puts the number of connections waiting for accept here, not
  // bytes.
  long receiveQueue = 0;
  std::string inode;
};

// The row's fourth field, its state.
std::string_view stateField(std::string_view line) {
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    const std::size_t end = line.find(' ', at);
    if (field == 3) return line.substr(at, end == std::string_view::npos ? end : end - at);
    at = end;
  }
  return {};
}

std::vector<TcpRow> tcpRows() {
  const auto portOf = [](const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // Connections in TIME-WAIT (tens of thousands while the suite runs) belong to no
      // process and hold nothing: skipped before the costly parse, so that a wait polling
      // these tables sees its event soon on a loaded machine too.
      if (stateField(line) == "06") continue;
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, skip;
      TcpRow row;
      fields >> slot >> local >> remote >> state >> queues;
      for (int i = 0; i < 4; ++i) fields >> skip;
      fields >> row.inode;
      row.localPort = portOf(local);
      row.remotePort = portOf(remote);
      row.state = state;
      row.sendQueue = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
      row.receiveQueue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

PortSockets socketsOnPort(int pid, int port, int remotePort) {
  PortSockets found;
  std::set<std::string> inodes;
  for (const TcpRow& row : tcpRows()) {
    if (row.localPort != port) continue;
    // Written like a descriptor's link target, so the two can be compared as text.
    inodes.insert("socket:[" + row.inode + "]");
    // The default remotePort of -1 matches no real port, so sendQueue then stays -1.
    if (row.remotePort == remotePort) found.sendQueue = row.sendQueue;
  }
  found.open =
      countDescriptors(pid, [&](const std::string& target) { return inodes.contains(target); });
  return found;
}

namespace {

// The bytes held unread by each established connection on a local port, from the kernel's
// sock_diag: it leaves out every other state itself, so that TIME-WAIT's tens of thousands
// cost nothing and a wait polling this sees its event soon on a loaded machine too (the
// /proc tables are written out whole, some 100 ms each time). nullopt when it can't be asked.
std::optional<std::vector<std::uint32_t>> establishedUnread(int port) {
  std::vector<std::uint32_t> unread;
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 1;  // TCP_ESTABLISHED
    bool answered = ::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask);
    for (bool done = !answered; !done;) {
      alignas(nlmsghdr) char buf[65536];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        answered = false;
        break;
      }
      const auto size = static_cast<std::size_t>(got);
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(buf + at);
        if (header->nlmsg_len < sizeof(nlmsghdr) || at + header->nlmsg_len > size) break;
        if (header->nlmsg_type == NLMSG_ERROR) answered = false;
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* socket = reinterpret_cast<const inet_diag_msg*>(buf + at + NLMSG_HDRLEN);
        if (ntohs(socket->id.idiag_sport) == port) unread.push_back(socket->idiag_rqueue);
        at += NLMSG_ALIGN(header->nlmsg_len);
      }
    }
    ::close(fd);
    if (!answered) return std::nullopt;
  }
  return unread;
}

}  // namespace

int unreadOpenConnections(int port) {
  if (const auto unread = establishedUnread(port)) {
    return static_cast<int>(std::count_if(unread->begin(), unread->end(),
                                          [](std::uint32_t bytes) { return bytes > 0; }));
  }
  int n = 0;
  for (const TcpRow& row : tcpRows()) {
    if (row.localPort == port && row.state == "01" && row.receiveQueue > 0) ++n;
  }
  return n;
}

int establishedConnections(int port) {
  if (const auto unread = establishedUnread(port)) return static_cast<int>(unread->size());
  int n = 0;
  for (const TcpRow& row : tcpRows()) {
    if (row.localPort == port && row.state == "01") ++n;
  }
  return n;
}

int localPortOf(int fd) {
  // Has room for either family; the family the kernel fills in decides how it is read.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

namespace {

long statusKiB(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

}  // namespace

bool raiseOpenFileLimit(unsigned long want) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  // A soft limit of 1024 under a hard limit of 4096 becomes 4096; a soft limit already above 65536
  // is kept.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, 65536));
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  // files was read back from the kernel, so a refused change shows as the old limit.
  return files.rlim_cur >= want;
}

long residentKiB(int pid) { return statusKiB(pid, "VmRSS:"); }

// The kernel's high-water mark, which doesn't fall when memory is freed.
long peakResidentKiB(int pid) { return statusKiB(pid, "VmHWM:"); }
