// The HTTP/1.1 server: accepts on every interface (IPv4 and IPv6) and serves connections on
// every core, each connection's requests in order, dispatching them through a route table;
// optionally a second, admin listener; and the stop on SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "shell/routing.h"
#include "shell/session.h"

struct ServeOptions {
  std::string port;                      // PORT's text
  std::span<const Route> routes;
  std::optional<std::string> adminPort;  // ADMIN_PORT's text; none: no admin listener
  std::span<const Route> adminRoutes;
  std::chrono::seconds shutdownDelay{0};  // from the first signal to closing the listener
  SessionLimits limits;
};

// Listens and serves until listening fails or a signal stops the service. Returns the
// failure's text (for a port in use it names the address and says "address already in use"),
// or nothing after a stop: the signal made /readyz answer 503, after the delay the listener
// closed and the idle connections with it, and the requests in flight (refreshes queued
// among them) finished, for 10 s at most. A second signal ends the process at once.
[[nodiscard]] std::optional<std::string> serve(const ServeOptions& options);
