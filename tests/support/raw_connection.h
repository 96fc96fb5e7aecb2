// A plain TCP connection to the service on 127.0.0.1, for bytes sent exactly as written and
// for watching when the server answers and when it closes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// True when ::1 can be bound: the machine has IPv6 on loopback. (Asked without connecting to
// a service, whose cap would count the connection.)
bool hasIPv6Loopback();

// Connected on construction, closed on destruction; fd() < 0 when connecting failed.
class RawConnection {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer first (a client that won't read).
  explicit RawConnection(int port, int receiveBuffer = 0);
  // To host (an IPv4 or IPv6 address) instead, from the local address from when it is not
  // empty: 127.0.0.2 and the rest of 127/8 are loopback too, so one machine has many client
  // addresses.
  RawConnection(const std::string& host, int port, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  // False when the connection failed before every byte went out.
  bool send(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
    std::chrono::milliseconds elapsed{0};
  };
  // What arrives until enough(bytes so far) holds, the server closes or the timeout passes.
  Received receive(std::chrono::milliseconds timeout,
                   const std::function<bool(std::string_view)>& enough);
  // Everything that arrives until the server closes or the timeout passes.
  Received receiveUntilClosed(std::chrono::milliseconds timeout) { return receive(timeout, {}); }

 private:
  int fd_ = -1;
};
