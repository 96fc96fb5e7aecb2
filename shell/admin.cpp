#include "shell/admin.h"

#include <chrono>

#include "shell/lifecycle.h"
#include "shell/log.h"
#include "shell/metrics.h"
#include "shell/reply.h"
#include "store/health.h"

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// Out of the rotation while its log drops lines, since what it serves then can't be traced
// afterwards; back once none has been dropped for this long.
constexpr auto kLogDropWindow = std::chrono::seconds(10);

Response plain(int status, std::string_view text) {
  Response res = errorReply(text, status);
  res.noSniff = false;
  return res;
}

}  // namespace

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
  if (logDroppedWithin(kLogDropWindow)) {
    co_return plain(503, "log lines dropped: standard error is not taking them");
  }
  // Under a second whatever the database does: a probe that waits longer is itself timed out.
  if (auto error = co_await checkDatabase(std::chrono::milliseconds(900))) {
    // One line, whatever the engine said.
    for (char& c : *error) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    co_return plain(503, *error);
  }
  co_return plain(200, "ok");
}

Reply handleMetrics(const Request&) {
  Response res;
  res.contentType = kMetricsType;
  res.body = metricsText();
  co_return res;
}
