#include "simulator/market_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t symbolHash(std::string_view symbol) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (const char c : symbol) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return h;
}

// What the draws of one purpose are for, so that no two purposes share a stream.
enum class Stream : std::uint64_t { Profile = 1, Day = 2, Path = 3 };

// A counter-based stream of draws: the nth draw of a key is the same however many other
// draws were made before, so each day's draws depend only on the seed, the symbol and the day.
struct Draws {
  std::uint64_t key;
  std::uint64_t n = 0;

  Draws(std::uint64_t seed, std::string_view symbol, Stream stream, std::uint64_t index)
      : key(splitmix(splitmix(splitmix(seed) ^ symbolHash(symbol)) ^
                     (static_cast<std::uint64_t>(stream) << 56) ^ index)) {}

  // In (0, 1): never 0, so its logarithm is finite.
  double uniform() {
    const std::uint64_t bits = splitmix(key + 0x632BE59BD9B4E019ull * ++n);
    return (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53;
  }
  double between(double low, double high) { return low + (high - low) * uniform(); }
  double logBetween(double low, double high) {
    return std::exp(between(std::log(low), std::log(high)));
  }
  // Box–Muller: a pair from two uniforms, the second kept for the next call.
  double normal() {
    if (spare) {
      spare = false;
      return second;
    }
    const double r = std::sqrt(-2 * std::log(uniform()));
    const double angle = 6.283185307179586 * uniform();
    second = r * std::sin(angle);
    spare = true;
    return r * std::cos(angle);
  }
  // Student's t with 5 degrees of freedom, scaled to unit variance: a normal over the root of
  // a chi-square(5)/5, the chi-square made of a chi-square(4), −2 ln(u1 u2), and one square.
  double studentT() {
    const double z = normal();
    const double extra = normal();
    const double chi2 = -2 * std::log(uniform() * uniform()) + extra * extra;
    return z / std::sqrt(chi2 / 5) * std::sqrt(3.0 / 5);
  }

  bool spare = false;
  double second = 0;
};

// GJR-GARCH(1,1): h = ω + (α + γ·[ε < 0])·ε² + β·h. A fall adds γ to the weight of its square
// (the leverage effect); α + γ/2 + β = 0.97, so calm and storm each last for weeks.
constexpr double kAlpha = 0.10;
constexpr double kGamma = 0.10;
constexpr double kBeta = 0.82;
constexpr double kPersistence = kAlpha + kGamma / 2 + kBeta;
// The log price is pulled toward the symbol's anchor by this share a day (a half-life of about
// a year), so 27 years of returns leave prices within a realistic band.
constexpr double kReversion = 0.003;
// The opening gap's standard deviation, as a share of the day's.
constexpr double kGap = 0.2;
// A day's path has a point a trading minute.
constexpr int kSecondsPerPoint = 60;

double cents(double price) { return std::round(price * 100) / 100; }

// One simulated day, before rounding.
struct Day {
  double open;
  double close;
  double variance;
  double volume;
};

// The day's log-price path from open to close: a Brownian bridge, its steps from the day's
// variance. path[0] is the open and path[points] the close, exactly.
std::vector<double> dayPath(std::uint64_t seed, std::string_view symbol, std::int64_t index,
                            const Day& d, int points) {
  Draws draws(seed, symbol, Stream::Path, static_cast<std::uint64_t>(index));
  std::vector<double> path(static_cast<std::size_t>(points) + 1);
  const double step = std::sqrt(d.variance / points);
  double walk = 0;
  path[0] = 0;
  for (std::size_t j = 1; j < path.size(); ++j) path[j] = walk += step * draws.normal();
  const double from = std::log(d.open);
  const double to = std::log(d.close);
  for (std::size_t j = 0; j < path.size(); ++j) {
    const double t = static_cast<double>(j) / points;
    path[j] = from + t * (to - from) + path[j] - t * walk;
  }
  return path;
}

}  // namespace

MarketProfile marketProfile(std::uint64_t seed, std::string_view symbol) {
  Draws draws(seed, symbol, Stream::Profile, 0);
  MarketProfile p;
  p.AnchorPrice = draws.logBetween(8, 400);
  p.DailyVolatility = draws.between(0.01, 0.03);
  const double cap = draws.logBetween(2e9, 3e12);
  p.SharesOutstanding = std::round(cap / p.AnchorPrice);
  const double pe = draws.between(8, 60);
  p.YearlyProfit = cap / pe;
  p.Revenue = p.YearlyProfit / draws.between(0.05, 0.35);
  p.ROE = draws.between(5, 35);
  p.DebtToEquity = draws.between(0.1, 2.5);
  p.DailyTurnover = draws.between(0.002, 0.015);
  return p;
}

MarketSeries marketSeries(std::uint64_t seed, std::string_view symbol, const MarketHours& hours,
                          const LocalMoment& moment, std::size_t count) {
  const TradingProgress progress = tradingProgress(hours, moment);
  const std::int64_t last = progress.index;
  if (last < 0) return {};
  const int whole = tradingSeconds(hours);
  const bool partial = progress.traded < whole;
  const int points = whole / kSecondsPerPoint;

  const MarketProfile p = marketProfile(seed, symbol);
  const double longRun = p.DailyVolatility * p.DailyVolatility;
  const double omega = longRun * (1 - kPersistence);
  const double anchor = std::log(p.AnchorPrice);
  double variance = longRun;
  double shock = 0;
  double logClose = anchor;
  std::vector<Day> days(static_cast<std::size_t>(last + 1));
  for (std::int64_t i = 0; i <= last; ++i) {
    Draws draws(seed, symbol, Stream::Day, static_cast<std::uint64_t>(i));
    if (i > 0) {
      const double weight = kAlpha + (shock < 0 ? kGamma : 0);
      variance = omega + weight * shock * shock + kBeta * variance;
    }
    const double sd = std::sqrt(variance);
    const double z = draws.studentT();
    shock = sd * z;
    const double logPrevious = logClose;
    logClose += -kReversion * (logClose - anchor) + shock;
    const double logOpen = logPrevious + kGap * sd * draws.normal();
    // Busier on a larger move, against the symbol's long-run size of one.
    const double size = std::abs(shock) / p.DailyVolatility;
    const double volume = p.SharesOutstanding * p.DailyTurnover * (0.3 + 0.7 * size) *
                          std::exp(0.4 * draws.normal());
    days[static_cast<std::size_t>(i)] = {std::exp(logOpen), std::exp(logClose), variance, volume};
  }

  MarketSeries series;
  series.closes.reserve(days.size());
  for (const Day& d : days) series.closes.push_back(cents(d.close));
  const std::int64_t first = std::max<std::int64_t>(0, last + 1 - static_cast<std::int64_t>(count));
  series.candles.reserve(static_cast<std::size_t>(last + 1 - first));
  for (std::int64_t i = first; i <= last; ++i) {
    const Day& d = days[static_cast<std::size_t>(i)];
    const std::vector<double> path = dayPath(seed, symbol, i, d, points);
    KLineData& k = series.candles.emplace_back();
    k.Symbol = std::string(symbol);
    const std::chrono::year_month_day date{tradingDate(hours, i)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()));
    k.Date = text;
    k.Open = cents(d.open);
    k.Close = cents(d.close);
    k.Volume = static_cast<std::int64_t>(d.volume);
    auto reached = path.end();
    if (partial && i == last) {
      const double at = static_cast<double>(progress.traded) / kSecondsPerPoint;
      const auto through = static_cast<std::size_t>(at);
      const double along = at - static_cast<double>(through);
      const double now = path[through] + along * (path[through + 1] - path[through]);
      k.Close = series.closes.back() = cents(std::exp(now));
      k.Volume = static_cast<std::int64_t>(d.volume * progress.traded / whole);
      reached = path.begin() + static_cast<std::ptrdiff_t>(through) + 1;
    }
    const auto [lo, hi] = std::minmax_element(path.begin(), reached);
    // The extremes of the path run so far, which holds the open and the price now; rounding
    // keeps their order.
    k.High = std::max({cents(std::exp(*hi)), k.Open, k.Close});
    k.Low = std::min({cents(std::exp(*lo)), k.Open, k.Close});
  }
  return series;
}
