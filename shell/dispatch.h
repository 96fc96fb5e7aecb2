// From a request to its response: the route, the wait for answer memory, and the hop of a
// writing handler to the writer thread. Knows Asio (the hop and the wait), not sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>

#include "shell/answer_memory.h"
#include "shell/http_types.h"
#include "shell/routing.h"

struct Dispatcher {
  std::span<const Route> routes;
  boost::asio::io_context& writer;  // runs the handlers of routes that write, one at a time
  bool counted = true;  // in the metrics and the open connections (the admin port is not)
  // Per route, in the table's order: the size of its last answer, which a request of the route
  // holds room for while its answer is made (see answer_memory.h). Empty: nothing is held.
  std::span<std::atomic<std::size_t>> answerSizes = {};
};

// The response to one request from client: a redirect, the handler's answer, or 503 when the
// answers held leave no room in time (see answer_memory.h; the admin port never waits).
// Completes on the caller's executor. The views must outlive the operation.
boost::asio::awaitable<Response> dispatch(const Dispatcher& server, std::string_view method,
                                          std::string_view path, std::string_view query,
                                          const ClientKey& client);
