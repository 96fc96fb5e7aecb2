#include "store/pg_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "store/call_health.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One batch sent with its Sync, waiting for the server's answers.
struct PgOp {
  // Per result expected, in order: the query whose prepare it answers, or null for a
  // statement's own result.
  std::vector<const PgQuery*> prepares;
  std::vector<PgResult> results;
  Clock::time_point sent;
  bool done = false;
  asio::steady_timer* waiter = nullptr;  // cancelled when done
};

}  // namespace

struct PgLink {
  explicit PgLink(const asio::any_io_executor& executor) : socket(executor) {}
  PgLink(const PgLink&) = delete;
  PgLink& operator=(const PgLink&) = delete;
  ~PgLink() {
    boost::system::error_code ignored;
    socket.close(ignored);
    PQfinish(conn);
  }

  PGconn* conn = nullptr;
  asio::posix::stream_descriptor socket;
  std::deque<std::shared_ptr<PgOp>> ops;
  std::vector<const PgQuery*> prepared;
  bool reading = false;
  bool flushing = false;
  bool broken = false;
};

namespace {

// A thread's connections. Only that thread's event loop touches them.
struct PgPool {
  std::vector<std::shared_ptr<PgLink>> readers;
  int connecting = 0;
  std::shared_ptr<PgLink> writer;
  bool writerTaken = false;
  // Calls waiting for a connection to be made or given back; each re-checks when woken.
  std::vector<asio::steady_timer*> waiting;
};

thread_local PgPool tPool;

void wakeWaiting() {
  for (asio::steady_timer* t : tPool.waiting) t->cancel();
}

// Waits until the pool changes or the deadline passes; false at the deadline.
asio::awaitable<bool> waitForPool(PgDeadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline.until);
  tPool.waiting.push_back(&timer);
  co_await timer.async_wait(asTuple);
  std::erase(tPool.waiting, &timer);
  co_return Clock::now() < deadline.until;
}

PgResult failed(std::string text, PgFailure failure) {
  return PgResult(nullptr, std::move(text), failure);
}

PgResult timedOut(PgDeadline deadline) {
  return failed(pgTimeoutText(deadline.budget), PgFailure::TimedOut);
}

// Fails everything waiting on the link and takes it out of use; the reader and flusher see
// it and stop, and the connection closes when the last of them lets go.
void breakLink(PgLink& link, const std::string& text, PgFailure failure) {
  if (link.broken) return;
  link.broken = true;
  for (const auto& op : link.ops) {
    while (op->results.size() < op->prepares.size()) op->results.push_back(failed(text, failure));
    op->done = true;
    if (op->waiter != nullptr) op->waiter->cancel();
  }
  link.ops.clear();
  boost::system::error_code ignored;
  link.socket.cancel(ignored);
  std::erase_if(tPool.readers, [&](const auto& l) { return l.get() == &link; });
  if (tPool.writer.get() == &link) tPool.writer.reset();
  wakeWaiting();
}

// Asks the server to stop what the connection runs, from a thread of its own: PQcancel
// connects and waits, and the server may be the thing that hangs. A few at a time at most.
void cancelInBackground(PGconn* conn) {
  static std::atomic<int> running{0};
  if (running.load() >= 4) return;
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  ++running;
  std::thread([cancel] {
    char error[256];
    (void)PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    --running;
  }).detach();
}

// Whether fd is ready now. Asio's waits on a descriptor see only readiness that arrives after
// they start (its epoll is edge-triggered), and libpq may leave bytes in the socket.
bool readyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits for the link's socket, or until the deadline; false at the deadline or on error.
asio::awaitable<bool> waitSocket(PgLink& link, asio::posix::descriptor_base::wait_type type,
                                 Clock::time_point until) {
  if (readyNow(link.socket.native_handle(),
               type == asio::posix::descriptor_base::wait_read ? POLLIN : POLLOUT)) {
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(until);
  auto which = co_await (link.socket.async_wait(type, asTuple) || timer.async_wait(asTuple));
  co_return which.index() == 0 && !std::get<0>(std::get<0>(which));
}

// Watches the connection's current socket (libpq opens a new one for each host it tries)
// through a descriptor of our own: libpq closes its own when the connection fails, and its
// number may then be reused, by this thread's next connection among others, before ours is
// let go.
bool watchSocket(PgLink& link) {
  boost::system::error_code ec;
  link.socket.close(ec);
  const int fd = PQsocket(link.conn);
  if (fd < 0) return false;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  link.socket.assign(own, ec);
  if (ec) ::close(own);
  return !ec;
}

// Takes every answer that has arrived, in order, completing each batch at its Sync.
void takeResults(PgLink& link) {
  int nulls = 0;  // libpq marks the end of each statement's results with one
  while (!link.ops.empty() && !PQisBusy(link.conn)) {
    PGresult* result = PQgetResult(link.conn);
    if (result == nullptr) {
      if (++nulls == 2) break;
      continue;
    }
    nulls = 0;
    PgOp& op = *link.ops.front();
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      while (op.results.size() < op.prepares.size()) {
        op.results.push_back(failed("no answer to the statement", PgFailure::Unavailable));
      }
      op.done = true;
      if (op.waiter != nullptr) op.waiter->cancel();
      link.ops.pop_front();
      continue;
    }
    PgResult taken = PQresultStatus(result) == PGRES_PIPELINE_ABORTED
                         ? (PQclear(result), failed("pipeline aborted", PgFailure::Refused))
                         : pgResultOf(link.conn, result);
    const std::size_t at = op.results.size();
    if (at < op.prepares.size() && op.prepares[at] != nullptr && !taken) {
      std::erase(link.prepared, op.prepares[at]);  // prepared again with the next use
    }
    if (at < op.prepares.size()) op.results.push_back(std::move(taken));
  }
}

// Waits until the link's socket is ready; false when the link broke meanwhile (the wait then
// breaks it if it failed by itself).
asio::awaitable<bool> awaitSocket(PgLink& link, asio::posix::descriptor_base::wait_type type) {
  if (readyNow(link.socket.native_handle(),
               type == asio::posix::descriptor_base::wait_read ? POLLIN : POLLOUT)) {
    co_return true;
  }
  const std::tuple<boost::system::error_code> waited =
      co_await link.socket.async_wait(type, asTuple);
  const boost::system::error_code& ec = std::get<0>(waited);
  if (ec && !link.broken) {
    breakLink(link, "connection to the database failed: " + ec.message(), PgFailure::Unavailable);
  }
  co_return !link.broken;
}

asio::awaitable<void> readAnswers(std::shared_ptr<PgLink> link) {
  link->reading = true;
  while (!link->ops.empty() && !link->broken) {
    // Awaited apart from the test, here and below: GCC 12 built a trap for a co_await
    // inside the condition.
    const bool ready = co_await awaitSocket(*link, asio::posix::descriptor_base::wait_read);
    if (!ready) break;
    if (PQconsumeInput(link->conn) == 0) {
      breakLink(*link, pgConnectionError(link->conn), PgFailure::Unavailable);
      break;
    }
    takeResults(*link);
    if (PQstatus(link->conn) == CONNECTION_BAD) {
      breakLink(*link, pgConnectionError(link->conn), PgFailure::Unavailable);
    }
  }
  link->reading = false;
}

// Sends what libpq could not write at once, as the socket takes it (libpq reads the
// server's answers meanwhile, so neither side's buffer fills up for good).
asio::awaitable<void> flushRest(std::shared_ptr<PgLink> link) {
  link->flushing = true;
  for (;;) {
    const int left = PQflush(link->conn);
    if (left < 0) breakLink(*link, pgConnectionError(link->conn), PgFailure::Unavailable);
    if (left != 1 || link->broken) break;
    const bool ready = co_await awaitSocket(*link, asio::posix::descriptor_base::wait_write);
    if (!ready) break;
  }
  link->flushing = false;
}

void spawnOnLink(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  // What throws here (memory) ends that connection's work only; its callers time out.
  asio::co_spawn(executor, std::move(work), [](const std::exception_ptr&) {});
}

// Sends the batch and waits for its answers until the deadline; past it the connection is
// cancelled and dropped, failing whatever else waited on it.
asio::awaitable<std::vector<PgResult>> runOn(const std::shared_ptr<PgLink>& link,
                                             std::span<const PgStatement> batch,
                                             PgDeadline deadline) {
  auto op = std::make_shared<PgOp>();
  auto allFailed = [&](const std::string& text, PgFailure failure) {
    std::vector<PgResult> out;
    for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(failed(text, failure));
    return out;
  };
  if (link->broken) co_return allFailed("no connection to the database", PgFailure::Unavailable);
  bool sent = true;
  for (const PgStatement& s : batch) {
    if (s.query == nullptr) {
      sent = sent && PQsendQueryParams(link->conn, s.command, 0, nullptr, nullptr, nullptr,
                                       nullptr, 0) == 1;
      op->prepares.push_back(nullptr);
      continue;
    }
    if (std::find(link->prepared.begin(), link->prepared.end(), s.query) ==
        link->prepared.end()) {
      sent = sent && PQsendPrepare(link->conn, s.query->name, s.query->sql, 0, nullptr) == 1;
      link->prepared.push_back(s.query);
      op->prepares.push_back(s.query);
    }
    static const PgParams kNone;
    const PgParams& params = s.params != nullptr ? *s.params : kNone;
    const std::vector<const char*> values = params.pointers();
    const std::vector<int> lengths = params.lengths();
    const std::vector<int> formats(values.size(), 1);
    sent = sent && PQsendQueryPrepared(link->conn, s.query->name, params.count(), values.data(),
                                       lengths.data(), formats.data(), 1) == 1;
    op->prepares.push_back(nullptr);
  }
  sent = sent && PQpipelineSync(link->conn) == 1;
  if (!sent) {
    const std::string text = pgConnectionError(link->conn);
    breakLink(*link, text, PgFailure::Unavailable);
    co_return allFailed(text, PgFailure::Unavailable);
  }
  op->sent = Clock::now();
  link->ops.push_back(op);
  const auto executor = co_await asio::this_coro::executor;
  if (!link->flushing) {
    const int left = PQflush(link->conn);
    if (left < 0) breakLink(*link, pgConnectionError(link->conn), PgFailure::Unavailable);
    if (left == 1) spawnOnLink(executor, flushRest(link));
  }
  if (!link->reading && !link->broken) spawnOnLink(executor, readAnswers(link));

  if (!op->done) {
    asio::steady_timer waiter(executor);
    waiter.expires_at(deadline.until);
    op->waiter = &waiter;
    co_await waiter.async_wait(asTuple);
    op->waiter = nullptr;
  }
  if (!op->done) {
    cancelInBackground(link->conn);
    breakLink(*link, pgTimeoutText(deadline.budget), PgFailure::TimedOut);
  }
  // A statement's answer is its own result, or its prepare's failure when that failed.
  std::vector<PgResult> out;
  for (std::size_t i = 0; i < op->results.size(); ++i) {
    if (op->prepares[i] != nullptr) {
      if (!op->results[i]) {
        out.push_back(std::move(op->results[i]));
        ++i;
      }
      continue;
    }
    out.push_back(std::move(op->results[i]));
  }
  co_return out;
}

// Opens a connection without blocking the thread, bounded by the deadline, and runs the
// session settings on it. Null on failure, error then saying why.
asio::awaitable<std::shared_ptr<PgLink>> connectLink(PgDeadline deadline, PgResult& error) {
  auto link = std::make_shared<PgLink>(co_await asio::this_coro::executor);
  const PgConnectParams params = pgConnectParams();
  link->conn = PQconnectStartParams(params.keys.data(), params.values.data(), 1);
  if (link->conn == nullptr || PQstatus(link->conn) == CONNECTION_BAD) {
    error = failed(pgConnectionError(link->conn), PgFailure::Unavailable);
    co_return nullptr;
  }
  // As libpq asks: start as if the last poll had said "writing".
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED || !watchSocket(*link)) {
      error = failed(pgConnectionError(link->conn), PgFailure::Unavailable);
      co_return nullptr;
    }
    const auto type = state == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write;
    const bool ready = co_await waitSocket(*link, type, deadline.until);
    if (!ready) {
      error = Clock::now() >= deadline.until
                  ? timedOut(deadline)
                  : failed(pgConnectionError(link->conn), PgFailure::Unavailable);
      co_return nullptr;
    }
    state = PQconnectPoll(link->conn);
  }
  if (!watchSocket(*link) || PQsetnonblocking(link->conn, 1) != 0 ||
      PQenterPipelineMode(link->conn) != 1) {
    error = failed(pgConnectionError(link->conn), PgFailure::Unavailable);
    co_return nullptr;
  }
  // libpq prints the server's notices on standard error by default.
  PQsetNoticeProcessor(link->conn, [](void*, const char*) {}, nullptr);
  std::vector<PgStatement> settings;
  for (const char* setting : kPgSessionSettings) settings.push_back({.command = setting});
  for (PgResult& r : co_await runOn(link, settings, deadline)) {
    if (!r) {
      error = std::move(r);
      co_return nullptr;
    }
  }
  co_return link;
}

// A reading connection: the one with the least in flight, or a new one while the thread has
// fewer than its share and every one it has is busy. The server answers a connection's
// queries in order, so one stuck on a lock or a slow plan holds up all behind it: when every
// connection has one waiting longer than stalledAfter, the thread opens up to as many again.
asio::awaitable<std::shared_ptr<PgLink>> takeReader(PgDeadline deadline, PgResult& error) {
  const PgOptions& options = pgOptions();
  const auto share = static_cast<std::size_t>(std::max(1, options.poolPerThread));
  for (;;) {
    const auto now = Clock::now();
    std::shared_ptr<PgLink> moving;
    std::shared_ptr<PgLink> stalled;
    for (const auto& l : tPool.readers) {
      const bool stuck = !l->ops.empty() && now - l->ops.front()->sent > options.stalledAfter;
      auto& best = stuck ? stalled : moving;
      if (best == nullptr || l->ops.size() < best->ops.size()) best = l;
    }
    const std::size_t have = tPool.readers.size() + static_cast<std::size_t>(tPool.connecting);
    if (moving != nullptr && (moving->ops.empty() || have >= share)) co_return moving;
    if (have < share || (moving == nullptr && have < 2 * share)) {
      ++tPool.connecting;
      auto made = co_await connectLink(deadline, error);
      --tPool.connecting;
      if (made != nullptr) tPool.readers.push_back(made);
      wakeWaiting();
      co_return made;
    }
    if (stalled != nullptr && tPool.connecting == 0) co_return stalled;
    const bool changed = co_await waitForPool(deadline);
    if (!changed) {
      error = timedOut(deadline);
      co_return nullptr;
    }
  }
}

// True when the idle connection has already been closed by the server (a restart, a
// promotion): the goodbye is waiting on its socket.
bool closedWhileIdle(PgLink& link) {
  if (PQconsumeInput(link.conn) == 0 || PQstatus(link.conn) == CONNECTION_BAD) {
    breakLink(link, pgConnectionError(link.conn), PgFailure::Unavailable);
    return true;
  }
  return false;
}

}  // namespace

std::string pgTimeoutText(std::chrono::milliseconds budget) {
  const auto ms = budget.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return "数据库响应超时（" + seconds + " 秒）";
}

namespace {

void noteRead(const PgResult& result) {
  const bool failed = !result && (result.failure() == PgFailure::Unavailable ||
                                  result.failure() == PgFailure::TimedOut);
  noteStoreCall(failed, failed ? result.error() : std::string());
}

}  // namespace

asio::awaitable<PgResult> pgRead(const PgQuery& query, const PgParams& params,
                                 PgDeadline deadline) {
  const PgStatement statement{.query = &query, .params = &params};
  for (int attempt = 0;; ++attempt) {
    PgResult error(nullptr, "");
    const std::shared_ptr<PgLink> link = co_await takeReader(deadline, error);
    if (link == nullptr) {
      noteRead(error);
      co_return error;
    }
    std::vector<PgResult> results = co_await runOn(link, {&statement, 1}, deadline);
    PgResult& result = results.front();
    if (result || attempt > 0 || result.failure() != PgFailure::Unavailable || !link->broken) {
      noteRead(result);
      co_return std::move(result);
    }
  }
}

PgWriteLink::~PgWriteLink() {
  if (link_ == nullptr) return;
  // Only one holds the thread's write connection at a time, broken or not.
  tPool.writerTaken = false;
  wakeWaiting();
}

bool PgWriteLink::broken() const { return link_ == nullptr || link_->broken; }

asio::awaitable<std::vector<PgResult>> PgWriteLink::run(std::span<const PgStatement> batch,
                                                        PgDeadline deadline) {
  co_return co_await runOn(link_, batch, deadline);
}

asio::awaitable<PgWriteLinkOrError> pgTakeWriteLink(PgDeadline deadline) {
  PgWriteLinkOrError out;
  for (;;) {
    if (!tPool.writerTaken) {
      if (tPool.writer != nullptr && closedWhileIdle(*tPool.writer)) tPool.writer.reset();
      tPool.writerTaken = true;
      if (tPool.writer == nullptr) {
        tPool.writer = co_await connectLink(deadline, out.error);
        if (tPool.writer == nullptr) {
          tPool.writerTaken = false;
          wakeWaiting();
          co_return out;
        }
      }
      out.link = PgWriteLink(tPool.writer);
      co_return out;
    }
    const bool changed = co_await waitForPool(deadline);
    if (!changed) {
      out.error = timedOut(deadline);
      co_return out;
    }
  }
}
