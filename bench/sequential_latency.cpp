// bench-latency PORT PATH COUNT [WARMUP] [MAX_SECONDS]: COUNT requests for PATH one after
// another on one keep-alive connection, after WARMUP unmeasured ones; stops early after
// MAX_SECONDS. Prints "median_ms p99_ms mean_ms count p90_ms" on one line. A "{n}" in PATH
// is each request's number, from 0 over the unmeasured ones on (/api/refresh/S{n}: every
// refresh a symbol of its own).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback_http.h"
#include "samples.h"

namespace {

std::string numbered(const std::string& path, int n) {
  const std::size_t at = path.find("{n}");
  if (at == std::string::npos) return path;
  return path.substr(0, at) + std::to_string(n) + path.substr(at + 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT PATH COUNT [WARMUP] [MAX_SECONDS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int count = std::atoi(argv[3]);
  const int warmup = argc > 4 ? std::atoi(argv[4]) : 10;
  const double maxSeconds = argc > 5 ? std::atof(argv[5]) : 60;

  const int fd = connectLoopback(port);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::string body;
  std::vector<double> millis;
  const auto start = Clock::now();
  for (int i = 0; i < warmup + count; ++i) {
    const std::string target = numbered(path, i);
    const auto t0 = Clock::now();
    const int status = exchange(fd, target, body);
    const auto t1 = Clock::now();
    if (status != 200) {
      std::fprintf(stderr, "%s answered %d\n", target.c_str(), status);
      return 1;
    }
    if (i >= warmup) millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (std::chrono::duration<double>(t1 - start).count() > maxSeconds) break;
  }
  ::close(fd);
  if (millis.empty()) return 1;
  std::vector<double> sorted = millis;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double m : millis) sum += m;
  std::printf("%.3f %.3f %.3f %zu %.3f\n", quantile(sorted, 0.5), quantile(sorted, 0.99),
              sum / static_cast<double>(millis.size()), millis.size(), quantile(sorted, 0.9));
  return 0;
}
