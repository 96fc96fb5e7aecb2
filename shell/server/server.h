// The HTTP/1.1 server: accepts on every interface (IPv4 and IPv6) and serves connections on
// every core, each connection's requests in order, dispatching them through a route table;
// optionally a second, admin listener on one address; the stop on SIGTERM, SIGINT or
// SIGQUIT, and the signals operators send meanwhile. The main port caps the connections of
// each client address and leaves the last descriptors below the open-file limit to the rest
// of the process (descriptor_reserve.h): past those it waits, and new clients wait in the
// backlog. The admin port takes at most 64 connections, the one waiting longest for its
// request closed for a new one past them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/server/client_address.h"
#include "shell/http/routing.h"
#include "shell/server/session.h"

// The ports listened on: where 0 was asked, the one the kernel picked.
struct ListeningPorts {
  unsigned short main = 0;
  std::optional<unsigned short> admin;  // none without an admin listener
};

struct ServeOptions {
  std::string port;                      // PORT's text; "0": any free port
  std::span<const Route> routes;
  std::optional<std::string> adminPort;  // ADMIN_PORT's text ("0": any); none: no listener
  std::string adminAddress = "127.0.0.1";  // ADMIN_ADDR's text, an IPv4 or IPv6 address
  std::span<const Route> adminRoutes;
  std::chrono::seconds shutdownDelay{0};  // from the first signal to closing the listener
  SessionLimits limits;                   // the main port's
  // The admin port's. Probes and scrapes send their request with the connection and take a
  // small answer at once: one that has not sent its whole request in 2 s (1 s to the first
  // byte, 1 s more to the header's end), waits 2 s between requests or reads slowly is
  // holding a place, not probing.
  SessionLimits adminLimits{.firstByte = std::chrono::seconds(1),
                            .idle = std::chrono::seconds(2),
                            .header = std::chrono::seconds(1),
                            .body = std::chrono::seconds(1),
                            .sendWindow = std::chrono::seconds(2)};
  // On the main port: connections open at once from one client address, past which a new
  // one is closed as it is accepted; the addresses exempt. 64 is many times what a browser
  // opens to one host (6 to 8), room for a few behind one NAT address, and a small part of
  // the descriptors. A proxy or load balancer in front opens far more, from one address: it is
  // exempted rather than the cap raised for everyone.
  unsigned connectionsPerAddress = 64;
  std::vector<AddressRange> exemptAddresses;
  // How long a connection must have sent nothing before the stop closes it as idle. A client
  // looping requests sends its next within a round trip and its own pause (well under this
  // on a LAN), so the stop never cuts it; one quiet this long is between bursts, and waiting
  // for it costs the stop little of its 10 s.
  std::chrono::milliseconds idleQuiet{500};
  // From the listener's close to the end of the stop, however busy the connections are.
  std::chrono::milliseconds stopBound{std::chrono::seconds(10)};
  // How long a request on the main port may wait for answer memory before it is answered 503
  // (answer_memory.h).
  std::chrono::milliseconds memoryWait{2000};
  // Called once, on serve's thread, when every listener is bound and before any connection
  // is taken: what it logs comes before the first answer. Empty: nothing is called.
  std::function<void(const ListeningPorts&)> onListening;
};

// Listens and serves until listening fails or a signal stops the service. Returns the
// failure's text (for a port in use it names the address and says "address already in use"),
// or nothing after a stop: SIGTERM, SIGINT or SIGQUIT made /readyz answer 503, after the
// delay the listener closed (the connections that had reached it taken first), the idle
// connections closed once quiet, and the requests in flight (refreshes queued among them)
// finished, for options.stopBound at most. A second of those signals ends the process at
// once. Meanwhile SIGHUP and SIGUSR2 are ignored and SIGUSR1 writes the status line (see
// statusLine) to the log.
[[nodiscard]] std::optional<std::string> serve(const ServeOptions& options);
