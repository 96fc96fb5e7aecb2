#include "shell/server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/server/answer_memory.h"
#include "shell/server/lifecycle.h"
#include "shell/http/log.h"
#include "shell/http/stream_hub.h"

namespace {

// The statuses the service answers, each counted under its own label; any other status is
// counted in one more slot, labelled "other".
constexpr std::array<int, 10> kStatuses = {200, 301, 304, 400, 404, 413, 431, 500, 503, 504};
constexpr std::size_t kOtherStatus = kStatuses.size();
constexpr std::size_t kStatusSlots = kStatuses.size() + 1;
// A refresh is stored when it answers 200, of unknown outcome at 504 (its commit sent, no
// answer to it); every other answer is a failed one.
constexpr int kStoredStatus = 200;
constexpr int kUnknownStatus = 504;
constexpr std::array<double, 14> kBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,   1,     5};
constexpr std::size_t kMaxRoutes = 16;
// Slots past the table's routes: redirects (and paths no route takes), and rejections.
constexpr std::size_t kRedirectSlot = kMaxRoutes;
constexpr std::size_t kRejectedSlot = kMaxRoutes + 1;
constexpr std::size_t kRouteSlots = kMaxRoutes + 2;

// 404 gives slot 4; 502, which is not listed, gives slot 9.
std::size_t statusSlot(int status) {
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kOtherStatus;
}

// Counts written by one thread only (relaxed loads and stores, no locked instruction), read
// by the scraping thread.
struct alignas(64) Shard {
  std::array<std::array<std::atomic<std::uint64_t>, kStatusSlots>, kRouteSlots> requests{};
  // One slot more than there are bounds, for times over 5 s. Each slot holds its own bucket's
  // count, not a cumulative one.
  std::array<std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1>, kRouteSlots> buckets{};
  // Whole nanoseconds, so that adding many tiny times loses nothing to rounding; 64 bits last for
  // centuries of summed time.
  std::array<std::atomic<std::uint64_t>, kRouteSlots> nanos{};
  std::atomic<std::uint64_t> abandoned{0};
};

// Not an atomic add: two threads could both read 7 and both store 8. Use it on the calling
// thread's own shard only; counters that threads share need fetch_add.
void bump(std::atomic<std::uint64_t>& n, std::uint64_t by = 1) {
  n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The mutex also guards the reported arrays, which a scrape reads and then writes. The shards'
// counters are atomics and are bumped without it.
struct Metrics {
  std::span<const Route> routes;
  std::vector<std::string> routeLabels;
  std::mutex mutex;  // the shard list and the registry
  std::vector<std::unique_ptr<Shard>> shards;
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // The registry owns this and the families and series below. The pointers are null until
  // initMetrics, and metricsText tests this one to tell whether it has run.
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Family<prometheus::Histogram>* latency = nullptr;
  prometheus::Family<prometheus::Counter>* refreshes = nullptr;
  prometheus::Counter* databaseErrors = nullptr;
  prometheus::Counter* logLinesDropped = nullptr;
  prometheus::Gauge* connections = nullptr;
  prometheus::Family<prometheus::Counter>* refusedConnections = nullptr;
  prometheus::Gauge* streams = nullptr;
  prometheus::Counter* streamEvents = nullptr;
  // Counted by the two accepting threads; few enough to share.
  std::atomic<std::uint64_t> refusedMain{0};
  std::atomic<std::uint64_t> refusedAdmin{0};
  // What has been handed to prometheus so far, per series, to add only the difference.
  std::array<std::array<std::uint64_t, kStatusSlots>, kRouteSlots> reportedRequests{};
  // Must have the shape of Shard's arrays, since the two are subtracted slot by slot.
  std::array<std::array<std::uint64_t, kBuckets.size() + 1>, kRouteSlots> reportedBuckets{};
  std::array<std::uint64_t, kRouteSlots> reportedNanos{};
};

// Built on the first call, once even if several threads make it together.
Metrics& metrics() {
  static Metrics m;
  return m;
}

// Takes the lock on a thread's first call only, so that call must not come from code already
// holding the mutex. The list owns the shards and never drops one: a finished thread's counts stay
// in the sums, and totals do not fall. Each shard is its own allocation, so the pointer kept here
// survives the vector's growth.
Shard& threadShard() {
  thread_local Shard* shard = [] {
    Metrics& m = metrics();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.shards.push_back(std::make_unique<Shard>());
    return m.shards.back().get();
  }();
  return *shard;
}

void count(std::size_t route, int status, std::chrono::nanoseconds took) {
  Shard& s = threadShard();
  bump(s.requests[route][statusSlot(status)]);
  const double seconds = std::chrono::duration<double>(took).count();
  // 3 ms passes the bounds up to 0.0025 and stops at 0.005, index 5; 6 s passes them all and lands
  // in index 14, the extra slot.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  bump(s.buckets[route][bucket]);
  bump(s.nanos[route], static_cast<std::uint64_t>(took.count()));
}

bool isRefresh(const Route& r) { return r.writes; }
// The page is read from a file; every other route's 500 is the database's.
bool readsDatabase(const Route& r) { return r.pattern != "/"; }

// One route slot's counts, summed over the threads.
struct RouteCounts {
  std::array<std::uint64_t, kStatusSlots> requests{};
  std::array<std::uint64_t, kBuckets.size() + 1> buckets{};
  std::uint64_t nanos = 0;
};

// The caller holds m.mutex, or a new thread could grow the list during the loop. Counting goes on
// meanwhile, so the requests, buckets and nanos of one answer may not all be seen together; what
// is missed stays in the shard for a later sum.
RouteCounts sumShards(const Metrics& m, std::size_t route) {
  RouteCounts sum;
  for (const auto& s : m.shards) {
    for (std::size_t i = 0; i < kStatusSlots; ++i) {
      sum.requests[i] += s->requests[route][i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < sum.buckets.size(); ++i) {
      sum.buckets[i] += s->buckets[route][i].load(std::memory_order_relaxed);
    }
    sum.nanos += s->nanos[route].load(std::memory_order_relaxed);
  }
  return sum;
}

// What the table's routes say of refreshes and the database, added to the totals given.
struct RouteTotals {
  std::uint64_t stored = 0;
  std::uint64_t unknown = 0;
  std::uint64_t failed = 0;
  std::uint64_t databaseErrors = 0;
};

void addToTotals(const Route& route, const RouteCounts& counts, RouteTotals& totals) {
  if (isRefresh(route)) {
    const std::size_t stored = statusSlot(kStoredStatus);
    const std::size_t unknown = statusSlot(kUnknownStatus);
    for (std::size_t i = 0; i < kStatusSlots; ++i) {
      (i == stored ? totals.stored : i == unknown ? totals.unknown : totals.failed) +=
          counts.requests[i];
    }
  }
  if (readsDatabase(route)) totals.databaseErrors += counts.requests[statusSlot(500)];
}

}  // namespace

void initMetrics(std::span<const Route> routes, std::string_view version, std::string_view backend) {
  Metrics& m = metrics();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.routes = routes.first(std::min(routes.size(), kMaxRoutes));
  m.routeLabels.resize(kRouteSlots);
  for (std::size_t r = 0; r < m.routes.size(); ++r) m.routeLabels[r] = m.routes[r].pattern;
  m.routeLabels[kRedirectSlot] = "redirect";
  m.routeLabels[kRejectedSlot] = "rejected";
  auto& registry = *m.registry;
  m.requests = &prometheus::BuildCounter()
                    .Name("stock_dashboard_http_requests_total")
                    .Help("Requests answered, by route pattern and status")
                    .Register(registry);
  m.latency = &prometheus::BuildHistogram()
                   .Name("stock_dashboard_http_request_duration_seconds")
                   .Help("Seconds from a request read in full to its answer made, before sending: "
                         "the wait for answer memory, the writer thread's queue and the handler, "
                         "by route; 0 for requests rejected before routing")
                   .Register(registry);
  m.refreshes = &prometheus::BuildCounter()
                     .Name("stock_dashboard_refreshes_total")
                     .Help("Refreshes, by result: stored (200), unknown (504: the commit sent, "
                           "its outcome not learnt: it may have been stored), failed (any other "
                           "answer) or abandoned (the client gone before it started: not run)")
                     .Register(registry);
  m.databaseErrors = &prometheus::BuildCounter()
                          .Name("stock_dashboard_database_errors_total")
                          .Help("Answers 500 with the database's error")
                          .Register(registry)
                          .Add({});
  m.logLinesDropped = &prometheus::BuildCounter()
                           .Name("stock_dashboard_log_lines_dropped_total")
                           .Help("Log lines lost because standard error did not take them in time")
                           .Register(registry)
                           .Add({});
  m.connections = &prometheus::BuildGauge()
                       .Name("stock_dashboard_open_connections")
                       .Help("Client connections open on the main port")
                       .Register(registry)
                       .Add({});
  m.refusedConnections = &prometheus::BuildCounter()
                              .Name("stock_dashboard_connections_refused_total")
                              .Help("Connections closed past a cap, by port: as they were "
                                    "accepted, past the cap per client address (main); the "
                                    "longest waiting for a request, past the cap in all (admin)")
                              .Register(registry);
  m.streams = &prometheus::BuildGauge()
                   .Name("stock_dashboard_open_streams")
                   .Help("Event streams open on /api/stream (each also an open connection)")
                   .Register(registry)
                   .Add({});
  m.streamEvents = &prometheus::BuildCounter()
                        .Name("stock_dashboard_stream_events_sent_total")
                        .Help("Events (stock and resync) written to event streams' clients")
                        .Register(registry)
                        .Add({});
  prometheus::BuildGauge()
      .Name("stock_dashboard_build_info")
      .Help("The running build: version and database backend")
      .Register(registry)
      .Add({{"version", std::string(version)}, {"backend", std::string(backend)}})
      .Set(1);
  prometheus::BuildGauge()
      .Name("process_start_time_seconds")
      .Help("Start time of the process since the Unix epoch, in seconds")
      .Register(registry)
      .Add({})
      .Set(static_cast<double>(std::time(nullptr)));
}

// The slot comes from the pointer's place in the table, so route must point into the very table
// given to initMetrics, not at a copy of a route. Null, or a pointer outside the part kept, goes
// to the redirect slot.
void countRequest(const Route* route, int status, std::chrono::nanoseconds took) {
  const Metrics& m = metrics();
  std::size_t slot = kRedirectSlot;
  if (route != nullptr && route >= m.routes.data() && route < m.routes.data() + m.routes.size()) {
    slot = static_cast<std::size_t>(route - m.routes.data());
  }
  count(slot, status, took);
}

// The zero duration falls in the first bucket and adds nothing to the sum of seconds.
void countRejected(int status) { count(kRejectedSlot, status, {}); }

// Called in place of countRequest, so an abandoned refresh is in neither the request counts nor
// the latency.
void countAbandonedRefresh() { bump(threadShard().abandoned); }

// Any name other than "admin" counts as the main port.
void countRefusedConnection(std::string_view listener) {
  Metrics& m = metrics();
  (listener == "admin" ? m.refusedAdmin : m.refusedMain).fetch_add(1, std::memory_order_relaxed);
}

std::string metricsText() {
  Metrics& m = metrics();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.requests == nullptr) return {};
  RouteTotals totals;
  std::uint64_t abandoned = 0;
  for (const auto& s : m.shards) abandoned += s->abandoned.load(std::memory_order_relaxed);
  for (std::size_t r = 0; r < kRouteSlots; ++r) {
    const RouteCounts counts = sumShards(m, r);
    const auto& requests = counts.requests;
    const auto& buckets = counts.buckets;
    const std::uint64_t nanos = counts.nanos;
    if (r < m.routes.size()) addToTotals(m.routes[r], counts, totals);
    bool any = false;
    for (std::size_t i = 0; i < kStatusSlots; ++i) {
      if (requests[i] == m.reportedRequests[r][i]) continue;
      any = true;
      const std::string status = i == kOtherStatus ? "other" : std::to_string(kStatuses[i]);
      m.requests->Add({{"route", m.routeLabels[r]}, {"status", status}})
          .Increment(static_cast<double>(requests[i] - m.reportedRequests[r][i]));
      m.reportedRequests[r][i] = requests[i];
    }
    if (!any && nanos == m.reportedNanos[r]) continue;
    std::vector<double> increments(buckets.size());
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      increments[i] = static_cast<double>(buckets[i] - m.reportedBuckets[r][i]);
      m.reportedBuckets[r][i] = buckets[i];
    }
    m.latency
        ->Add({{"route", m.routeLabels[r]}},
              prometheus::Histogram::BucketBoundaries(kBuckets.begin(), kBuckets.end()))
        .ObserveMultiple(increments, static_cast<double>(nanos - m.reportedNanos[r]) / 1e9);
    m.reportedNanos[r] = nanos;
  }
  auto& refreshes = *m.refreshes;
  auto& storedCounter = refreshes.Add({{"result", "stored"}});
  auto& unknownCounter = refreshes.Add({{"result", "unknown"}});
  auto& failedCounter = refreshes.Add({{"result", "failed"}});
  auto& abandonedCounter = refreshes.Add({{"result", "abandoned"}});
  storedCounter.Increment(static_cast<double>(totals.stored) - storedCounter.Value());
  unknownCounter.Increment(static_cast<double>(totals.unknown) - unknownCounter.Value());
  failedCounter.Increment(static_cast<double>(totals.failed) - failedCounter.Value());
  abandonedCounter.Increment(static_cast<double>(abandoned) - abandonedCounter.Value());
  m.databaseErrors->Increment(static_cast<double>(totals.databaseErrors) -
                              m.databaseErrors->Value());
  m.logLinesDropped->Increment(static_cast<double>(droppedLogLines()) -
                               m.logLinesDropped->Value());
  m.connections->Set(static_cast<double>(openConnections()));
  m.streams->Set(static_cast<double>(openStreams()));
  m.streamEvents->Increment(static_cast<double>(streamEventsSent()) - m.streamEvents->Value());
  for (auto [port, refused] :
       {std::pair{"main", &m.refusedMain}, std::pair{"admin", &m.refusedAdmin}}) {
    auto& counter = m.refusedConnections->Add({{"port", port}});
    const auto now = static_cast<double>(refused->load(std::memory_order_relaxed));
    counter.Increment(now - counter.Value());
  }
  return prometheus::TextSerializer().Serialize(m.registry->Collect());
}

// Leaves the reported arrays alone, so it can run between scrapes without taking anything from
// them.
std::string statusLine() {
  Metrics& m = metrics();
  std::uint64_t requests = 0;
  std::uint64_t rejected = 0;
  RouteTotals totals;
  {
    // The lock covers the sums only and is released before the text is built.
    std::lock_guard<std::mutex> lock(m.mutex);
    for (std::size_t r = 0; r < kRouteSlots; ++r) {
      const RouteCounts counts = sumShards(m, r);
      // Redirects and unmatched paths count among the answered requests; only the rejected slot is
      // kept apart. Abandoned refreshes are in none of these figures.
      std::uint64_t all = 0;
      for (const std::uint64_t n : counts.requests) all += n;
      (r == kRejectedSlot ? rejected : requests) += all;
      if (r < m.routes.size()) addToTotals(m.routes[r], counts, totals);
    }
  }
  return "📊 状态: 连接 " + std::to_string(openConnections()) + ", 已答请求 " +
         std::to_string(requests) + ", 拒绝 " + std::to_string(rejected) + ", 刷新成功 " +
         std::to_string(totals.stored) + ", 刷新失败 " + std::to_string(totals.failed) +
         ", 数据库错误 " + std::to_string(totals.databaseErrors) + ", 待发答复 " +
         std::to_string(answersHeld() / 1024) + " KiB" + (stopping() ? ", 停止中" : "");
}
