// The service's own metrics, in the Prometheus text format: requests by route and status, the
// time to answer them per route (see countRequest), refreshes stored, failed and abandoned,
// database errors, log lines dropped, open connections and those refused past a cap, open
// event streams and the events sent on them, build information and the start time. Counting is per thread, so the hot path touches no line
// another core writes; a scrape sums the threads. The same counts in one line, for the log.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "shell/http/routing.h"

// The routes whose requests are counted, labelled by pattern, and the labels of the build.
// Called once before serving.
void initMetrics(std::span<const Route> routes, std::string_view version, std::string_view backend);

// One request answered by a route of the table given to initMetrics (nullptr: a redirect or
// no route), with its status and the time to answer it, the latency histogram's value: from
// the request read in full (head and body) to its answer made, before a byte of it is sent.
// That takes in the wait for room among the answers held (answer_memory.h, up to its 503), a
// writing route's queue on the writer thread and the way back, and the handler itself.
void countRequest(const Route* route, int status, std::chrono::nanoseconds took);
// A request refused before it reached a route (malformed, over a limit); its time counts as 0.
void countRejected(int status);
// A refresh not run, and not answered, since its client had gone before it could start.
void countAbandonedRefresh();
// A connection closed as it was accepted, past a cap of the listener named "main" or "admin".
void countRefusedConnection(std::string_view listener);

// The whole exposition, as a scrape receives it.
[[nodiscard]] std::string metricsText();

// One line for the log (SIGUSR1): connections open, requests answered and rejected,
// refreshes stored and failed, database errors, the answers held unsent, and whether the
// service is stopping.
[[nodiscard]] std::string statusLine();
