// Many keep-alive HTTP clients at once from a few threads, for the soak and the fleet: each
// connection sends its requests one after another and has every answer checked.
//
//   LoadOptions o{.port = svc.port(), .connections = 1000, .requestsPerConnection = 3};
//   LoadResult r = runLoad(o, [](int conn, int i) { return "/api/stocks"; },
//                          [](const std::string& target, const HttpReply& reply) { return ""; });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/http_client.h"

struct LoadOptions {
  int port = 0;
  int connections = 1;
  int threads = 4;
  // Each connection sends this many requests; when negative, it sends until `until`, and
  // at least one.
  int requestsPerConnection = -1;
  std::chrono::steady_clock::time_point until{};
  // Every connection is open before any sends and stays open until all are done, so all of
  // them are open at once.
  bool allConnectedFirst = false;
};

struct LoadResult {
  std::int64_t connected = 0;
  std::int64_t sent = 0;
  std::int64_t answered = 0;
  std::int64_t failures = 0;            // connection errors, and answers the check refused
  std::vector<std::string> firstFailures;  // the first few, for the test's message
};

// next(connection, i) is the target of a connection's i-th request; check(target, reply)
// returns what is wrong with an answer, or "" when it is right. Both are called from several
// threads at once.
LoadResult runLoad(const LoadOptions& options, const std::function<std::string(int, int)>& next,
                   const std::function<std::string(const std::string&, const HttpReply&)>& check);
