// The HTTP/1.1 server: accepts on every interface (IPv4 and IPv6) and serves connections on
// every core, each connection's requests in order, dispatching them through a route table.
#pragma once

#include <span>
#include <string>

#include "shell/routing.h"

// Listens on ":" + portText and serves until listening fails; returns that failure's text
// (for a port in use it names the address and says "address already in use").
[[nodiscard]] std::string serve(const std::string& portText, std::span<const Route> routes);
