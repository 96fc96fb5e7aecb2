// An event stream's connection once its request has been admitted (the route flagged as a
// stream, a place among STREAM_LIMIT taken): the head, then the hub's events as they come,
// a comment when there have been none for a while, and the last retry when the service
// stops. The body ends with the connection, which is the stream's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <string_view>

#include "shell/server/answer_memory.h"
#include "shell/server/session.h"

// Serves the stream until its client goes, falls behind past its queue, is slower than the
// minimum send rate, or the service stops; no idle timeout applies. lastEventId: the
// request's Last-Event-ID (empty without one); a client that may have missed events since
// gets `event: resync` first. withBody false (HEAD): the head alone. bodySent: the bytes
// after the head that went out.
boost::asio::awaitable<void> serveEventStream(boost::beast::tcp_stream& stream,
                                              const ClientKey& client,
                                              const SessionLimits& limits, bool withBody,
                                              std::string_view lastEventId,
                                              std::size_t& bodySent);
