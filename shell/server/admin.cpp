#include "shell/server/admin.h"

#include <atomic>
#include <chrono>

#include "shell/server/lifecycle.h"
#include "shell/http/log.h"
#include "shell/server/metrics.h"
#include "shell/http/reply.h"
#include "store/call_health.h"
#include "store/health.h"

namespace {

// Readiness fails while at least this many of the calls of the last window, and at least half,
// could not reach the database.
constexpr std::chrono::seconds kCallWindow{5};
constexpr long kFailuresNotReady = 3;

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::atomic<std::chrono::milliseconds> gLogDropWindow{ReadinessLimits{}.logDropWindow};

Response plain(int status, std::string_view text) {
  Response res = errorReply(text, status);
  res.noSniff = false;
  return res;
}

// One line, whatever the engine said.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void setReadinessLimits(const ReadinessLimits& limits) { gLogDropWindow = limits.logDropWindow; }

std::span<const Route> adminRouteTable() {
  static constexpr Route kRoutes[] = {
      {"/livez", handleLivez},
      {"/readyz", handleReadyz},
      {"/metrics", handleMetrics},
  };
  return kRoutes;
}

Reply handleLivez(const Request&) { co_return plain(200, "ok"); }

Reply handleReadyz(const Request&) {
  if (stopping()) co_return plain(503, "stopping");
  if (logDroppedWithin(gLogDropWindow.load())) {
    co_return plain(503, "log lines dropped: standard error is not taking them");
  }
  // Under a second whatever the database does: a probe that waits longer is itself timed out.
  const StoreStatus database = co_await checkDatabase(std::chrono::milliseconds(900));
  if (!database.ok()) co_return plain(503, oneLine(database.text()));
  // The probe's own query proves little while most of the serving threads' calls fail: the
  // server out of connection slots, say, answers it on the connection it already has.
  const StoreCallHealth calls = recentStoreCalls(kCallWindow);
  if (calls.failed >= kFailuresNotReady && 2 * calls.failed >= calls.calls) {
    co_return plain(503, oneLine("database calls failing: " + std::to_string(calls.failed) +
                                 " of " + std::to_string(calls.calls) + " in " +
                                 std::to_string(kCallWindow.count()) + " s: " + calls.lastFailure));
  }
  co_return plain(200, "ok");
}

Reply handleMetrics(const Request&) {
  Response res;
  res.contentType = kMetricsType;
  res.body = metricsText();
  co_return res;
}
