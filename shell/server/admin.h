// The admin port's routes: liveness, readiness and metrics, for load balancers, supervisors
// and Prometheus. Kept off the main port, where every path is the page's.
#pragma once

#include <span>

#include "shell/http/routing.h"

// /livez, /readyz and /metrics; any other path answers 404.
[[nodiscard]] std::span<const Route> adminRouteTable();

// 200 "ok" while the process runs; touches nothing.
Reply handleLivez(const Request& req);
// 200 "ok" when the database answers a trivial query within a second, the process is not
// stopping and its log has dropped no line in the last 10 s; 503 with the reason in one line
// otherwise.
Reply handleReadyz(const Request& req);
// The Prometheus text exposition of the service's metrics.
Reply handleMetrics(const Request& req);
