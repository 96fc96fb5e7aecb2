// The market model's own work in a refresh, without the store or HTTP: CPU time on one core
// of the model's calls a market-mode refresh makes, by how many days' candles it makes, so
// that the refresh's figures can be split into the model's part and the rest.
//
//   bench-market-model SEED INSTANT_UTC_SECONDS [RUNS]
//
// One line per sessions setting and days made: "sessions days series_us refresh_us", the
// median CPU µs of RUNS calls (11) of marketSeries and of fetchMarketRefresh (series,
// indicators, quote, rows); days 0 is the closes alone, every trading day from the origin
// (no refresh makes none: "-").
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator/market_model.h"
#include "simulator/market_quote.h"

namespace {

double threadMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The median CPU µs of runs calls of work; each call's symbol is a new one, as a refresh's
// first draw of a symbol is.
template <typename Work>
double medianMicros(int runs, Work work) {
  std::vector<double> micros;
  for (int i = 0; i < runs; ++i) {
    std::string symbol = "M";
    symbol += std::to_string(i);
    const double t0 = threadMicros();
    work(symbol);
    micros.push_back(threadMicros() - t0);
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SEED INSTANT_UTC_SECONDS [RUNS]\n", argv[0]);
    return 2;
  }
  const auto seed = static_cast<std::uint64_t>(std::strtoull(argv[1], nullptr, 10));
  const auto now = static_cast<std::time_t>(std::strtoll(argv[2], nullptr, 10));
  const int runs = argc > 3 ? std::atoi(argv[3]) : 11;
  const std::optional<MarketZone> zone = loadMarketZone(kDefaultMarketZone);
  if (!zone) {
    std::fprintf(stderr, "no zone %s\n", kDefaultMarketZone);
    return 1;
  }
  std::printf("sessions days series_us refresh_us\n");
  for (const char* sessions : {kDefaultMarketSessions, "always"}) {
    const Market market{seed, *parseMarketSessions(sessions), *zone};
    const LocalMoment moment = localMoment(market.zone, now);
    // 22: a later refresh's candles if it made only those it compares (21) and the day after.
    for (const std::size_t days : {std::size_t{0}, std::size_t{1}, std::size_t{22}, kMarketRefreshDays}) {
      const double series = medianMicros(runs, [&](const std::string& symbol) {
        const MarketSeries s = marketSeries(seed, symbol, market.hours, moment, days);
        if (s.closes.empty()) std::abort();
      });
      std::string refresh = "-";
      if (days > 0) {
        refresh = std::to_string(std::lround(medianMicros(runs, [&](const std::string& symbol) {
          const MarketRefresh r = fetchMarketRefresh(market, symbol, now, days);
          if (r.candles.size() != days) std::abort();
        })));
      }
      std::printf("%s %zu %.0f %s\n", sessions[0] == 'a' ? "always" : "default", days, series,
                  refresh.c_str());
    }
  }
  return 0;
}
