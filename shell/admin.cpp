#include "shell/admin.h"

#include <chrono>

#include "shell/lifecycle.h"
#include "shell/metrics.h"
#include "shell/reply.h"
#include "store/health.h"

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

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

Response handleLivez(const Request&) { return plain(200, "ok"); }

Response handleReadyz(const Request&) {
  if (stopping()) return plain(503, "stopping");
  if (auto error = checkDatabase(std::chrono::seconds(1))) {
    // One line, whatever the engine said.
    for (char& c : *error) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return plain(503, *error);
  }
  return plain(200, "ok");
}

Response handleMetrics(const Request&) {
  Response res;
  res.contentType = kMetricsType;
  res.body = metricsText();
  return res;
}
