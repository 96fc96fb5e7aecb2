// HAProxy with the project's own deploy/haproxy.cfg in front of three service processes, for
// the fleet's end-to-end tests; run in the foreground and killed with the test.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

class Balancer {
 public:
  // Listens on front, the servers given as (port, admin port); settings are further
  // variables the file reads (REFRESH_LIMIT, REFRESH_TIMEOUT).
  Balancer(int front, const std::array<std::pair<int, int>, 3>& servers,
           const std::vector<std::pair<std::string, std::string>>& settings);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  int port() const { return front_; }
  // True once a read through the balancer is answered 200 (waiting up to 10 s), then after
  // the checks have had time to see every server up.
  [[nodiscard]] bool waitReady() const;

 private:
  int front_;
  pid_t pid_ = -1;
};

// True when Debian's haproxy is installed.
bool haveHaproxy();
