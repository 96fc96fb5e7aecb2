// One connection: read a request (framing and limits in request_reader.h), dispatch it, write
// the answer, and loop while the connection is kept alive. Timeouts and the minimum send rate
// close connections that stall.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

#include "shell/server/connection_limit.h"
#include "shell/server/dispatch.h"

// How long a connection may take over each part of its exchange.
struct SessionLimits {
  // From accepting to the first byte: a client that connects and says nothing holds a
  // descriptor for nothing, and an honest one sends its request at once.
  std::chrono::milliseconds firstByte{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};    // nothing sent between requests
  std::chrono::milliseconds header{std::chrono::seconds(30)};  // first byte to last header
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // A client must take at least minSendRate × sendWindow bytes of an answer (or all that is
  // left of it) in every sendWindow, counted in bytes it acknowledged: one that reads a byte
  // now and then would otherwise keep the whole answer in memory for as long as it likes.
  // 60 KiB in 30 s: a reader at 4 KiB/s completes whatever its kernel's window steps are.
  std::chrono::milliseconds sendWindow{std::chrono::seconds(30)};
  std::size_t minSendRate = 2 * 1024;  // bytes per second
  // After a rejection, what the client still sends is read and dropped for this long before
  // the close, so that closing on unread bytes does not reset the answer away.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // An event stream with nothing to send says a comment this often, which shows a proxy's
  // idle timeouts (and the client) the connection is alive, and finds clients long gone.
  std::chrono::milliseconds streamHeartbeat{std::chrono::seconds(15)};
  // The wait an event stream's client is told to keep before it connects again.
  std::chrono::milliseconds streamRetry{std::chrono::seconds(3)};
};

// Serves the connection until it closes, fails or times out; slot is given back as it ends.
// dispatcher and limits must outlive it.
boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket,
                                     const Dispatcher& dispatcher, const SessionLimits& limits,
                                     ConnectionSlot slot);
