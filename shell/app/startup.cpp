#include "shell/app/startup.h"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "shell/server/access_log.h"
#include "shell/server/admin.h"
#include "shell/server/client_address.h"
#include "shell/server/descriptor_reserve.h"
#include "shell/http/log.h"
#include "shell/http/stream_hub.h"
#include "shell/server/metrics.h"
#include "shell/app/route_table.h"
#include "api/stream.h"
#include "shell/app/test_clock.h"
#include "shell/app/test_limits.h"
#include "shell/server/server.h"
#include "shell/app/version.h"
#include "simulator/refresh.h"
#include "store/backend.h"
#include "store/open_store.h"

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1024 would stall accepting
// long before the machine runs short; the hard limit is what the administrator allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// An environment variable's value; empty when unset.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A setting in whole units from low to high (what they count named in the error); fallback
// when unset or empty. Any other value is fatal.
long wholeSetting(const char* name, long low, long high, long fallback, const char* units) {
  const std::string text = env(name);
  if (text.empty()) return fallback;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    logFatal(std::string(name) + ": not a number of " + units + " from " + std::to_string(low) +
             " to " + std::to_string(high) + ": " + text);
  }
  return value;
}

// DATABASE_POOL: reading connections per serving thread on PostgreSQL, 1 to 64; 2 when unset.
int databasePool() {
  return static_cast<int>(
      wholeSetting("DATABASE_POOL", 1, 64, PgOptions{}.poolPerThread, "connections"));
}

// A setting in seconds, decimals allowed, from low to high; fallback when unset.
std::chrono::milliseconds secondsSetting(const char* name, double low, double high,
                                         std::chrono::milliseconds fallback) {
  const std::string text = env(name);
  if (text.empty()) return fallback;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= low) ||
      seconds > high) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", low, high);
    logFatal(std::string(name) + ": not a number of seconds from " + range + ": " + text);
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// DATABASE_TIMEOUT: seconds a read may wait for PostgreSQL, 0.1 to 600; 2 when unset. A
// refresh may wait 5 s longer, for another's row lock.
std::chrono::milliseconds databaseTimeout() {
  return secondsSetting("DATABASE_TIMEOUT", 0.1, 600, PgOptions{}.readDeadline);
}

// SEND_TIMEOUT (the window, 0.1 to 3600 s) and SEND_MIN_RATE (bytes a second, 1 to 1 GiB):
// a client must take SEND_MIN_RATE × SEND_TIMEOUT bytes of an answer in every window.
// FIRST_BYTE_TIMEOUT, IDLE_TIMEOUT and HEADER_TIMEOUT (0.1 to 3600 s), for tests and
// operators; the defaults suit a service on the open internet.
SessionLimits sessionLimits() {
  SessionLimits limits;
  limits.sendWindow = secondsSetting("SEND_TIMEOUT", 0.1, 3600, limits.sendWindow);
  limits.minSendRate = static_cast<std::size_t>(wholeSetting(
      "SEND_MIN_RATE", 1, 1L << 30, static_cast<long>(limits.minSendRate), "bytes a second"));
  limits.firstByte = secondsSetting("FIRST_BYTE_TIMEOUT", 0.1, 3600, limits.firstByte);
  limits.idle = secondsSetting("IDLE_TIMEOUT", 0.1, 3600, limits.idle);
  limits.header = secondsSetting("HEADER_TIMEOUT", 0.1, 3600, limits.header);
  return limits;
}

// Everything serving takes from the environment but the routes, each value checked now.
ServeOptions serveOptions() {
  ServeOptions options;
  const std::string port = env("PORT");
  options.port = port.empty() ? "8080" : port;
  if (const std::string admin = env("ADMIN_PORT"); !admin.empty()) options.adminPort = admin;
  if (const std::string address = env("ADMIN_ADDR"); !address.empty()) {
    if (!parseClientAddress(address)) {
      logFatal("ADMIN_ADDR: not an IPv4 or IPv6 address: " + address);
    }
    options.adminAddress = address;
  }
  options.shutdownDelay =
      std::chrono::seconds(wholeSetting("SHUTDOWN_DELAY", 0, 3600, 0, "seconds"));
  options.limits = sessionLimits();
  options.connectionsPerAddress = static_cast<unsigned>(wholeSetting(
      "CONN_LIMIT_PER_ADDR", 1, 1000000, options.connectionsPerAddress, "connections"));
  if (auto bad = parseAddressRanges(env("CONN_LIMIT_EXEMPT"), options.exemptAddresses)) {
    logFatal("CONN_LIMIT_EXEMPT: not an IPv4 or IPv6 address or CIDR range: " + *bad);
  }
  return options;
}

// The PostgreSQL settings: DATABASE_POOL and DATABASE_TIMEOUT, a refresh waiting 5 s longer
// than a read.
PgOptions postgresOptions() {
  PgOptions options;
  options.poolPerThread = databasePool();
  options.readDeadline = databaseTimeout();
  options.writeDeadline = options.readDeadline + std::chrono::seconds(5);
  return options;
}

// DATABASE_URL unset or empty: the SQLite file ./stock.db. With marketSeed, the seed the
// database keeps is read into it (see StoreSettings).
void openStoreOrExit(std::optional<int> sqliteBusyMs, const PgTestLimits& postgresLimits,
                     KeptMarketSeed* marketSeed) {
  const StoreSettings settings{.sqliteBusyMs = sqliteBusyMs,
                               .postgresOptions = postgresOptions,
                               .postgresTestLimits = postgresLimits,
                               .marketSeed = marketSeed};
  if (StoreStatus status = openStore(env("DATABASE_URL"), settings); !status.ok()) {
    logFatal(status.text());
  }
}

// STOCK_TEST_CLOCK unset or empty: the simulator reads the machine's clock.
void startTestClockIfAsked() {
  const std::string text = env("STOCK_TEST_CLOCK");
  if (text.empty()) return;
  const std::optional<std::time_t> start = parseInstant(text);
  if (!start) {
    logFatal("STOCK_TEST_CLOCK: not an instant YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM/-HH:MM: " +
             text);
  }
  startTestClock(*start);
}

// MARKET_SESSIONS: "always" or the day's sessions, in the market's zone.
MarketHours marketHours() {
  const std::string text = env("MARKET_SESSIONS");
  const std::optional<MarketHours> hours =
      parseMarketSessions(text.empty() ? kDefaultMarketSessions : text);
  if (!hours) {
    logFatal("MARKET_SESSIONS: not always or sessions HH:MM-HH:MM, in order, separated by commas: " +
             text);
  }
  return *hours;
}

// MARKET_TZ: a zone of the system's time zone database. Read while only this thread runs.
MarketZone marketZone() {
  const std::string text = env("MARKET_TZ");
  std::optional<MarketZone> zone = loadMarketZone(text.empty() ? kDefaultMarketZone : text);
  if (!zone) logFatal("MARKET_TZ: not a time zone of the system's zone database: " + text);
  return std::move(*zone);
}

struct SimulationChoice {
  bool market = false;
  // MARKET_SEED's; none: the market's seed is the one the database keeps.
  std::optional<std::uint64_t> seed;
  MarketHours hours;
  MarketZone zone;
};

// SIMULATION: "classic" (the default: the draws the service always made) or "market" (the
// market model). MARKET_SEED, checked in either mode: any integer that fits 64 bits.
SimulationChoice chooseSimulation() {
  const std::string mode = env("SIMULATION");
  const std::string seedText = env("MARKET_SEED");
  std::optional<std::uint64_t> seed;
  if (!seedText.empty()) {
    const char* begin = seedText.data();
    const char* end = begin + seedText.size();
    std::int64_t signedSeed = 0;
    std::uint64_t unsignedSeed = 0;
    if (auto [at, ec] = std::from_chars(begin, end, signedSeed); ec == std::errc() && at == end) {
      seed = static_cast<std::uint64_t>(signedSeed);
    } else if (auto [at2, ec2] = std::from_chars(begin, end, unsignedSeed);
               ec2 == std::errc() && at2 == end) {
      seed = unsignedSeed;
    } else {
      logFatal("MARKET_SEED: not an integer of 64 bits: " + seedText);
    }
  }
  if (mode.empty() || mode == "classic") return {};
  if (mode != "market") logFatal("SIMULATION: not classic or market: " + mode);
  return {.market = true, .seed = seed, .hours = marketHours(), .zone = marketZone()};
}

// Once the store is open: the market's seed, MARKET_SEED's or the database's (logged, so
// that a market can be made again elsewhere with MARKET_SEED).
void startSimulation(const SimulationChoice& simulation, const KeptMarketSeed& kept) {
  if (!simulation.market) return;
  if (!simulation.seed) {
    logLine((kept.Drawn ? "🎲 市场模型种子已抽取并存入数据库: " : "🎲 市场模型种子取自数据库: ") +
            std::to_string(kept.Seed));
  }
  useMarketSimulation(
      Market{simulation.seed.value_or(kept.Seed), simulation.hours, simulation.zone});
}

}  // namespace

void runService() {
  // Until the server answers them (see serve), SIGHUP, SIGUSR1 and SIGUSR2 would end the
  // process while it opens its database.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  raiseDescriptorLimit();
  // Before anything is opened: a bad setting is found at once.
  ServeOptions options = serveOptions();
  // STREAM_LIMIT: event streams open at once, each a descriptor and a queue of some hundred
  // kilobytes at most; the open-file limit must leave room for them.
  setStreamLimit(
      static_cast<std::size_t>(wholeSetting("STREAM_LIMIT", 1, 1000000, 10000, "streams")));
  setStreamRoom(streamDescriptorRoom);
  std::optional<int> sqliteBusyMs;
  ReadinessLimits readiness;
  PgTestLimits postgresLimits;
  if (auto bad = applyTestLimits(env("STOCK_TEST_LIMITS"),
                                 {&options, &readiness, &sqliteBusyMs, &postgresLimits})) {
    logFatal("STOCK_TEST_LIMITS: not name=milliseconds (1 to 3600000), the name one of " +
             std::string(kTestLimitNames) + ": " + *bad);
  }
  startTestClockIfAsked();
  const SimulationChoice simulation = chooseSimulation();
  KeptMarketSeed keptSeed;
  openStoreOrExit(sqliteBusyMs, postgresLimits,
                  simulation.market && !simulation.seed ? &keptSeed : nullptr);
  logLine("✅ 数据库初始化成功");
  startSimulation(simulation, keptSeed);
  publishStoreChanges();

  options.routes = routeTable();
  setReadinessLimits(readiness);
  options.adminRoutes = adminRouteTable();
  if (env("ACCESS_LOG") == "1") enableAccessLog();
  initMetrics(options.routes, kServiceVersion, currentStore().name);

  // Once bound, so that a port of 0 is named as the kernel picked it; and out before anything
  // is accepted, so that whoever sees a port answer finds its line. The admin port's comes
  // first: the start line is the last word that the service is up.
  options.onListening = [&options](const ListeningPorts& ports) {
    if (ports.admin) {
      const bool v6 = options.adminAddress.find(':') != std::string::npos;
      logLineAndWait("🔧 管理端口: http://" +
                     (v6 ? "[" + options.adminAddress + "]" : options.adminAddress) + ":" +
                     std::to_string(*ports.admin));
    }
    logLineAndWait("🚀 服务器启动: http://localhost:" + std::to_string(ports.main));
  };
  if (auto failure = serve(options)) logFatal(*failure);
  // With the access log's last blocks before it, given a second to get out.
  logLineAndWait("🛑 服务器已停止");
  // The other threads are still parked in their loops; nothing is left to unwind.
  std::_Exit(0);
}
