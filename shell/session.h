// One connection: read a request (framing and limits in request_reader.h), dispatch it, write
// the answer, and loop while the connection is kept alive. Timeouts and the minimum send rate
// close connections that stall.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "shell/dispatch.h"

// Serves the connection until it closes, fails or times out.
boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, const Dispatcher& server);
