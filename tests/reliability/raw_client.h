// Raw TCP clients for the reliability tests: bytes no well-behaved client sends, clients that
// stall or never read, and splitting what came back into replies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"

// A connected socket to 127.0.0.1:port, closed on destruction; fd() < 0 when connecting failed.
class RawConnection {
 public:
  explicit RawConnection(int port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
    std::chrono::milliseconds elapsed{0};
  };
  // Everything that arrives until the server closes or the timeout passes.
  Received receiveUntilClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Sends head, then filler again and again up to fillerBytes, then tail, from a thread of its
// own while collecting what comes back until the server closes or the timeout passes: for
// requests too large to send whole before the server answers (it may stop reading early).
RawConnection::Received streamRequest(int port, std::string_view head, std::string_view filler,
                                      std::size_t fillerBytes, std::string_view tail,
                                      std::chrono::milliseconds timeout);

// The replies found in a byte stream, in order; a truncated or garbled tail yields no reply
// and sets complete to false.
std::vector<HttpReply> splitReplies(std::string_view bytes, bool& complete);

// The number of open descriptors of a process, from /proc (-1 when it can't be read).
int openDescriptors(int pid);
// Of those, the sockets.
int openSockets(int pid);

// Raises this process's open-file limit (which a service it starts inherits) to at least
// want; false when the hard limit doesn't allow it.
bool raiseOpenFileLimit(unsigned long want);

// A process's resident memory now, and at its peak so far, in KiB (-1 when unreadable).
long residentKiB(int pid);
long peakResidentKiB(int pid);
