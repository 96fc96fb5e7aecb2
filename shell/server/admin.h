// The admin port's routes: liveness, readiness and metrics, for load balancers, supervisors
// and Prometheus. Kept off the main port, where every path is the page's.
#pragma once

#include <chrono>
#include <span>

#include "shell/http/routing.h"

// How far back readiness looks; set at start, before serving.
struct ReadinessLimits {
  // Out of the rotation while the log drops lines, since what the process serves then can't
  // be traced afterwards; back once none has been dropped for this long.
  std::chrono::milliseconds logDropWindow{std::chrono::seconds(10)};
};
void setReadinessLimits(const ReadinessLimits& limits);

// /livez, /readyz and /metrics; any other path answers 404.
[[nodiscard]] std::span<const Route> adminRouteTable();

// 200 "ok" while the process runs; touches nothing.
Reply handleLivez(const Request& req);
// 200 "ok" when the database answers a trivial query within a second, the serving threads'
// own calls are not mostly failing, the process is not stopping and its log has dropped no
// line within the log drop window; 503 with the reason in one line otherwise.
Reply handleReadyz(const Request& req);
// The Prometheus text exposition of the service's metrics.
Reply handleMetrics(const Request& req);
