// HAProxy with the project's own deploy/haproxy.cfg in front of three service processes, for
// the fleet's end-to-end tests; run in the foreground and killed with the test.
#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Variables the file reads beside the ports (REFRESH_LIMIT, REFRESH_TIMEOUT), and their values.
using BalancerSettings = std::vector<std::pair<std::string, std::string>>;

class Balancer {
 public:
  // Listens on front, the servers given as (port, admin port).
  Balancer(int front, const std::array<std::pair<int, int>, 3>& servers,
           const BalancerSettings& settings);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  int port() const { return front_; }
  // True once a read through the balancer is answered 200 and every server has answered one
  // sent through it (waiting up to 10 s for each); false at once when HAProxy has exited (its
  // port taken since it was picked).
  [[nodiscard]] bool waitReady();

 private:
  int front_;
  std::array<int, 3> admins_{};  // the servers' admin ports, where their metrics are read
  pid_t pid_ = -1;
};

// A balancer on a free port, answering and its servers checked up; started again on another
// port when the one picked was taken meanwhile. Null when none came up in three tries.
std::unique_ptr<Balancer> startBalancer(const std::array<std::pair<int, int>, 3>& servers,
                                        const BalancerSettings& settings);

// True when Debian's haproxy is installed.
bool haveHaproxy();
