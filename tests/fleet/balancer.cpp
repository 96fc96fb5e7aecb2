#include "tests/fleet/balancer.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/service.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Balancer::Balancer(int front, const std::array<std::pair<int, int>, 3>& servers,
                   const BalancerSettings& settings)
    : front_(front) {
  for (int i = 0; i < 3; ++i) admins_[i] = servers[i].second;
  pid_ = ::fork();
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setenv("FRONT_PORT", std::to_string(front).c_str(), 1);
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    ::setenv(("S" + n + "_PORT").c_str(), std::to_string(servers[i].first).c_str(), 1);
    ::setenv(("S" + n + "_ADMIN").c_str(), std::to_string(servers[i].second).c_str(), 1);
  }
  for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
  ::execlp("haproxy", "haproxy", "-db", "-f", HAPROXY_CONFIG, static_cast<char*>(nullptr));
  ::_exit(127);
}

Balancer::~Balancer() {
  // kill(-1) would signal every process it may, so a failed fork or reaped child stops here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool Balancer::waitReady() {
  const auto ready = [&] { return httpGet(front_, "/api/stocks").status == 200; };
  const auto exited = [&] {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  };
  // The lists each server has answered so far: one sent through the balancer shows there.
  const auto listsAnswered = [](int admin) {
    return metricSample(httpGet(admin, "/metrics").body,
                       R"(stock_dashboard_http_requests_total{route="/api/stocks",status="200"})");
  };
  std::array<double, 3> before{};
  for (int i = 0; i < 3; ++i) before[i] = listsAnswered(admins_[i]);
  bool answered = ready();
  for (const auto giveUp = Clock::now() + 10s; !answered && Clock::now() < giveUp;) {
    if (exited()) return false;
    std::this_thread::sleep_for(100ms);
    answered = ready();
  }
  // Every server in the rotation (checked up: rise 2 × 500 ms) once each has answered a read
  // sent through the balancer. What answered may also have been another's server on the port
  // HAProxy then failed to bind: then ours answer nothing, and HAProxy has exited.
  const auto everyServerAnswered = [&] {
    if (exited()) return true;
    ready();
    for (int i = 0; i < 3; ++i) {
      if (listsAnswered(admins_[i]) <= before[i]) return false;
    }
    return true;
  };
  return answered && waitUntil(everyServerAnswered, 10s, 50ms) && !exited();
}

std::unique_ptr<Balancer> startBalancer(const std::array<std::pair<int, int>, 3>& servers,
                                        const BalancerSettings& settings) {
  // A failed balancer is destroyed before the next attempt picks a port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto balancer = std::make_unique<Balancer>(freePort(), servers, settings);
    if (balancer->waitReady()) return balancer;
  }
  return nullptr;
}

bool haveHaproxy() { return std::system("haproxy -v >/dev/null 2>&1") == 0; }
