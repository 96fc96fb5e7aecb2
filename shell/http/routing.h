// Route matching: exact and subtree patterns, with the clean-path and trailing-slash
// redirects, over any table (the service's own is in route_table.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shell/http/http_types.h"

using Handler = Reply (*)(const Request&);

struct Route {
  std::string_view pattern;  // a trailing '/' makes it a subtree pattern
  Handler handler;
  bool writes = false;  // run away from the reading threads (see dispatch.cpp)
  // Its 200 opens an event stream, which the session serves in place of one answer
  // (shell/server/stream_session.h); the handler only admits it.
  bool stream = false;
};

// Either a route to run or a redirect to send.
struct RouteMatch {
  const Route* route = nullptr;
  std::string_view symbol;  // within the matched path: what follows a subtree pattern
  std::string location;     // non-empty: answer 301 to it
};

// Matches the decoded request path. The longest subtree prefix wins when no exact pattern
// equals the path; a table without "/" may leave route null. The symbol views path, which
// must outlive the match.
RouteMatch matchRoute(std::span<const Route> routes, std::string_view path,
                      std::string_view rawQuery);
