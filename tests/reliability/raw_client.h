// Raw TCP clients for the reliability tests: requests too large to send before the answer,
// and what a process holds (descriptors, memory) while clients misbehave.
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

// The number of open descriptors of a process, from /proc (-1 when it can't be read).
int openDescriptors(int pid);
// Of those, the sockets.
int openSockets(int pid);
// Of those, the TCP sockets on the local port: its listener and the connections it accepted
// there, not its own connections to a database server.
int openSocketsOnPort(int pid, int port);

// The bytes the kernel holds unsent (or unacknowledged) on the TCP connection from
// localPort to remotePort on loopback, from /proc; -1 when there is no such connection.
long sendQueueBytes(int localPort, int remotePort);
// The local port of a connected socket (0 when unknown).
int localPortOf(int fd);

// Raises this process's open-file limit (which a service it starts inherits) to at least
// want; false when the hard limit doesn't allow it.
bool raiseOpenFileLimit(unsigned long want);

// A process's resident memory now, and at its peak so far, in KiB (-1 when unreadable).
long residentKiB(int pid);
long peakResidentKiB(int pid);
