// The Beast side of http_client.h, for test clients that read replies with Beast themselves:
// the body limit every client reads with, and the one conversion into an HttpReply.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>

#include "tests/support/http_client.h"

// Well above the largest answer any test provokes (a thousand-row list, a 16 MiB page).
inline constexpr std::uint64_t kReplyBodyLimit = 256 * 1024 * 1024;

HttpReply toHttpReply(const boost::beast::http::response<boost::beast::http::string_body>& res);
