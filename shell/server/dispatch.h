// From a request to its response: the route, the wait for answer memory, and the hop of a
// writing handler to the writer thread. Knows Asio (the hop and the wait); of the socket,
// only whether its peer is still there (peer.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "shell/server/answer_memory.h"
#include "shell/server/representation.h"
#include "shell/http/http_types.h"
#include "shell/http/routing.h"

struct Dispatcher {
  std::span<const Route> routes;
  boost::asio::io_context& writer;  // runs the handlers of routes that write, one at a time
  // The main port's: counted in the metrics and the open connections, closed by the stop,
  // waiting for answer memory. The admin port's is none of these.
  bool mainPort = true;
  // How long a request may wait for answer memory before it is answered 503 (ServeOptions').
  std::chrono::milliseconds memoryWait{};
  // Per route, in the table's order: the size of its last answer, which a request of the route
  // holds room for while its answer is made (see answer_memory.h). Empty: nothing is held.
  std::span<std::atomic<std::size_t>> answerSizes = {};
};

// What dispatch answers, in place of running a route that writes, when the client has gone
// by the time the route would start (nginx's 499): there is nothing to send, and the
// connection is done.
inline constexpr int kClientGone = 499;

// Who sent a request: the budget's key for them, and their connection's socket, to see
// whether they are still there.
struct Client {
  ClientKey key;
  int socket = -1;
};

// The response to one request: a redirect, the handler's answer, 503 when the answers held
// leave no room in time (see answer_memory.h; the admin port never waits), or kClientGone
// when the client's socket shows its peer gone just before a route that writes would start.
// A 200 to a GET or HEAD of a route that only reads, on the main port, goes out as
// representation.h makes it from preferences. Completes on the caller's executor. The views
// and preferences must outlive the operation.
boost::asio::awaitable<Response> dispatch(const Dispatcher& dispatcher, std::string_view method,
                                          std::string_view path, std::string_view query,
                                          const AnswerPreferences& preferences,
                                          const Client& client);
