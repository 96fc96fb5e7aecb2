// The HTTP/1.1 server: accepts on every interface (IPv4 and IPv6) and serves connections on
// every core, each connection's requests in order, dispatching them through a route table;
// optionally a second, admin listener; the stop on SIGTERM, SIGINT or SIGQUIT, and the
// signals operators send meanwhile.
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
  // How long a connection must have sent nothing before the stop closes it as idle. A client
  // looping requests sends its next within a round trip and its own pause (well under this
  // on a LAN), so the stop never cuts it; one quiet this long is between bursts, and waiting
  // for it costs the stop little of its 10 s.
  std::chrono::milliseconds idleQuiet{500};
};

// Listens and serves until listening fails or a signal stops the service. Returns the
// failure's text (for a port in use it names the address and says "address already in use"),
// or nothing after a stop: SIGTERM, SIGINT or SIGQUIT made /readyz answer 503, after the
// delay the listener closed (the connections that had reached it taken first), the idle
// connections closed once quiet, and the requests in flight (refreshes queued among them)
// finished, for 10 s at most. A second of those signals ends the process at once. Meanwhile
// SIGHUP is ignored and SIGUSR1 writes the status line (see statusLine) to the log.
[[nodiscard]] std::optional<std::string> serve(const ServeOptions& options);
