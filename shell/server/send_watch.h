// Writing to a client that may be slow to take it: the minimum send rate (SessionLimits'),
// counted in bytes the client acknowledged, and the answer's room in the memory budget while
// it waits. Shared by the one-answer exchange and the event streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>

#include "shell/server/answer_memory.h"
#include "shell/server/session.h"

// Writes buffers whole. Most go at once; what must wait for its client is watched and
// counted, with what the kernel holds of it, among the answers the budget may take back
// (heldBytes: what the caller holds for it). A client below the rate, or one the budget
// takes the room back from, is reset, which ends the write with beast::error::timeout.
// written: the bytes the kernel accepted, all of them unless an error is returned.
boost::asio::awaitable<boost::beast::error_code> writeWatched(
    boost::beast::tcp_stream& stream, std::array<boost::asio::const_buffer, 2> buffers,
    std::size_t heldBytes, const ClientKey& client, const SessionLimits& limits,
    std::size_t& written);

// Resets the connection: a closed socket's unsent bytes would stay in the kernel for minutes
// while it tried to deliver them to a client that doesn't read.
void resetConnection(boost::beast::tcp_stream& stream);
