// Raw TCP clients for the reliability and fleet tests: requests too large to send before the
// answer, and what a process holds (descriptors, memory) while clients misbehave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/raw_connection.h"

// Sends head, then filler again and again up to fillerBytes, then tail, from a thread of its
// own while collecting what comes back until the server closes or the timeout passes: for
// requests too large to send whole before the server answers (it may stop reading early).
RawConnection::Received streamRequest(int port, std::string_view head, std::string_view filler,
                                      std::size_t fillerBytes, std::string_view tail,
                                      std::chrono::milliseconds timeout);

// Sends a GET of target on conn, keeping it alive, and reads one whole answer: status 0 when
// none came within the timeout or the server closed first. Unlike httpGet, it never waits
// longer than that for a service that does not answer.
HttpReply requestOn(RawConnection& conn, std::string_view target,
                    std::chrono::milliseconds timeout);
// True when the server closes conn without a byte of answer to a request sent on it, within
// the timeout.
bool closedUnanswered(RawConnection& conn, std::chrono::milliseconds timeout);

// The number of open descriptors of a process, from /proc (-1 when it can't be read).
int openDescriptors(int pid);
// Of those, the sockets.
int openSockets(int pid);
// What the kernel shows of a process's TCP sockets on a local port, read at one go: how many
// it holds open there (its listener and the connections it accepted, not its own connections
// to a database server), and the bytes held unsent or unacknowledged on its connection to
// remotePort (-1 when there is none).
struct PortSockets {
  int open = -1;
  long sendQueue = -1;
};
PortSockets socketsOnPort(int pid, int port, int remotePort = -1);
// The connections on a local port (of any process) that the far end has not closed and
// that hold bytes not yet read: requests a stopped process has still to read, from senders
// still waiting.
int unreadOpenConnections(int port);
// The connections on a local port (of any process) that neither end has closed: a client
// that closed, shut its sending side or reset its connection is no longer among them once
// the kernel has taken its close.
int establishedConnections(int port);
// The local port of a connected socket (0 when unknown).
int localPortOf(int fd);

// Raises this process's open-file limit (which a service it starts inherits) to at least
// want; false when the hard limit doesn't allow it.
bool raiseOpenFileLimit(unsigned long want);

// A process's resident memory now, and at its peak so far, in KiB (-1 when unreadable).
long residentKiB(int pid);
long peakResidentKiB(int pid);
