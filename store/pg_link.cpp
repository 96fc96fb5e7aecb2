#include "store/pg_link.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>

#include "store/call_health.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One batch sent with its Sync, waiting for the server's answers. Shared by the connection,
// which fills it, and its caller, which waits on its timer: whichever is left finds it alive.
struct PgOp {
  explicit PgOp(const asio::any_io_executor& executor) : wake(executor) {}
  // Per result expected, in order: the query whose prepare it answers, or null for a
  // statement's own result.
  std::vector<const PgQuery*> prepares;
  std::vector<PgResult> results;
  Clock::time_point sent;
  const PgQuery* read = nullptr;  // a read's query; none for a batch of statements
  bool done = false;
  // The connection went before every answer came: what the results hold is its failure.
  bool unanswered = false;
  // The first answer was the server's FATAL message: it ended the connection before any
  // statement of the batch completed.
  bool endedFirst = false;
  asio::steady_timer wake;  // cancelled when done
};

void finish(PgOp& op) {
  op.done = true;
  op.wake.cancel();
}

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
  Clock::time_point lastUsed;  // when a batch was last sent or answered
  bool reading = false;
  bool flushing = false;
  bool broken = false;
  // The server's FATAL message arrived while nothing was asked: it is closing the connection.
  bool goodbye = false;
  // Dropped for a read past its deadline: those queued behind it never ran.
  bool givenUp = false;
};

namespace {

// A call waiting for its thread's connections to change.
struct PoolWaiter {
  explicit PoolWaiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;
};

}  // namespace

// A thread's connections. Only that thread's event loop touches them.
struct PgPool {
  std::vector<std::shared_ptr<PgLink>> readers;
  int connecting = 0;
  std::shared_ptr<PgLink> writer;
  bool writerTaken = false;
  // Calls waiting for a connection to be made or given back; each re-checks when woken.
  std::vector<std::shared_ptr<PoolWaiter>> waiting;
  // Whether the watch that closes readers above the share is running.
  bool sweeping = false;
  // How long the thread's last reading connection took to make, settings included.
  Clock::duration lastConnect{};
};

namespace {

// Owned by the thread: what outlives it (a call's frame destroyed with the event loops, after
// the thread has ended) holds it weakly and finds it gone.
thread_local const std::shared_ptr<PgPool> tPool = std::make_shared<PgPool>();

void wakeWaiting(PgPool& pool) {
  for (const auto& waiter : pool.waiting) {
    waiter->woken = true;
    waiter->timer.cancel();
  }
}

// True when whoever awaits the coroutine has cancelled it, given its cancellation state
// (co_await asio::this_coro::cancellation_state). Not a coroutine of its own: once cancelled,
// awaiting one throws.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

enum class PoolWait { Changed, Deadline, Cancelled };

// Waits until the thread's connections change or the deadline passes.
asio::awaitable<PoolWait> waitForPool(PgDeadline deadline) {
  auto waiter = std::make_shared<PoolWaiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(deadline.until);
  // Leaves the list however the wait ends, also when its frame is destroyed unresumed.
  struct Registration {
    std::weak_ptr<PgPool> pool;
    std::shared_ptr<PoolWaiter> waiter;
    ~Registration() {
      if (const auto p = pool.lock()) std::erase(p->waiting, waiter);
    }
  } registration{tPool, waiter};
  tPool->waiting.push_back(waiter);
  co_await waiter->timer.async_wait(asTuple);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return PoolWait::Cancelled;
  if (waiter->woken || Clock::now() < deadline.until) co_return PoolWait::Changed;
  co_return PoolWait::Deadline;
}

PgResult failed(std::string text, PgFailure failure) {
  return PgResult(nullptr, std::move(text), failure);
}

PgResult timedOut(PgDeadline deadline) {
  return failed(pgTimeoutText(deadline.budget), PgFailure::TimedOut);
}

PgResult cancelledCall() { return failed("the call was cancelled", PgFailure::Cancelled); }

// Fails everything waiting on the link and takes it out of use; the reader and flusher see
// it and stop, and the connection closes when the last of them lets go.
void breakLink(PgLink& link, const std::string& text, PgFailure failure) {
  if (link.broken) return;
  link.broken = true;
  for (const auto& op : link.ops) {
    op->unanswered = op->results.size() < op->prepares.size();
    while (op->results.size() < op->prepares.size()) op->results.push_back(failed(text, failure));
    finish(*op);
  }
  link.ops.clear();
  boost::system::error_code ignored;
  link.socket.cancel(ignored);
  PgPool& pool = *tPool;
  std::erase_if(pool.readers, [&](const auto& l) { return l.get() == &link; });
  if (pool.writer.get() == &link) pool.writer.reset();
  wakeWaiting(pool);
}

// The link found closed by the server. Whatever closed it (a restart, a failover, a
// terminated backend) most likely closed the thread's other idle connections too, unseen
// until each is read: they are dropped, and made again when needed.
void loseLink(PgLink& link, const std::string& text) {
  breakLink(link, text, PgFailure::Unavailable);
  PgPool& pool = *tPool;
  std::erase_if(pool.readers, [](const auto& l) { return l->ops.empty(); });
  if (!pool.writerTaken) pool.writer.reset();
}

void loseLink(PgLink& link) { loseLink(link, pgConnectionError(link.conn)); }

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

// Whether a message from the server is its goodbye: FATAL (or PANIC) ends the connection.
bool saysGoodbye(const PGresult* message) {
  const char* severity = PQresultErrorField(message, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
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
      finish(op);
      link.ops.pop_front();
      link.lastUsed = Clock::now();
      continue;
    }
    if (op.results.empty() && saysGoodbye(result)) op.endedFirst = true;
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
  if (ec && !link.broken) loseLink(link, "connection to the database failed: " + ec.message());
  co_return !link.broken;
}

asio::awaitable<void> readAnswers(std::shared_ptr<PgLink> link) {
  link->reading = true;
  while (!link->ops.empty() && !link->broken) {
    // Awaited apart from the test, here and below: GCC 12 built a trap for a co_await
    // inside the condition.
    const bool ready = co_await awaitSocket(*link, asio::posix::descriptor_base::wait_read);
    if (!ready) break;
    // What came before the end is an answer too: the server's goodbye among it, answering
    // the first statement it never ran.
    const bool read = PQconsumeInput(link->conn) != 0;
    takeResults(*link);
    if (!read || PQstatus(link->conn) == CONNECTION_BAD) {
      loseLink(*link);
      break;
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

// Whether the batch ends in a COMMIT, as a transaction's last batch does.
bool endsInCommit(std::span<const PgStatement> batch) {
  return !batch.empty() && batch.back().command != nullptr &&
         std::string_view(batch.back().command) == "COMMIT";
}

// Queues the batch and its Sync on the link and starts sending it; null when libpq refused
// it, the link then broken with error's text.
// Before a COMMIT that ends it, the server is asked to flush what it has answered: it holds
// its answers until the Sync otherwise, and a caller past its deadline must know whether
// every statement before the COMMIT has answered.
std::shared_ptr<PgOp> sendOn(const std::shared_ptr<PgLink>& link,
                             std::span<const PgStatement> batch,
                             const asio::any_io_executor& executor, std::string& error) {
  if (link->broken) {
    error = "no connection to the database";
    return nullptr;
  }
  auto op = std::make_shared<PgOp>(executor);
  bool sent = true;
  const bool commits = endsInCommit(batch);
  for (const PgStatement& s : batch) {
    if (commits && &s == &batch.back()) sent = sent && PQsendFlushRequest(link->conn) == 1;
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
    error = pgConnectionError(link->conn);
    loseLink(*link);
    return nullptr;
  }
  op->sent = link->lastUsed = Clock::now();
  link->ops.push_back(op);
  if (!link->flushing) {
    const int left = PQflush(link->conn);
    if (left < 0) loseLink(*link);
    if (left == 1) spawnOnLink(executor, flushRest(link));
  }
  if (!link->reading && !link->broken) spawnOnLink(executor, readAnswers(link));
  return op;
}

// Whether the link's oldest query has waited longer than stalledAfter.
bool stuck(const PgLink& link, Clock::time_point now) {
  return !link.ops.empty() && now - link.ops.front()->sent > pgOptions().stalledAfter;
}

// Whether link's oldest query, the one the server runs and all behind it wait for, is a read
// of query.
bool heldBy(const PgLink& link, const PgQuery* query) {
  return !link.ops.empty() && link.ops.front()->read == query;
}

// Where the thread's next read of query goes: a connection (the one with the least in
// flight), a new one to be made, or neither yet (wait for the thread's connections to
// change). The server answers a connection's queries in order, so one stuck on a lock or a
// slow plan holds up all behind it: while the thread has fewer than its share, a read finding
// every one busy gets a new one; when every one has a query waiting longer than stalledAfter,
// the thread opens up to as many again. Connections still being made count as ones not
// stuck, so a burst of reads on a cold thread opens its share, not twice it. avoid is never
// picked (a connection a read has just left), though it counts.
//
// One query's reads (one route's) hold the share of the connections at most, half of what
// the thread may open: once they are the oldest on that many, the next goes on one of those,
// so a table locked from outside holds up its own reads alone and the other routes find
// connections free. And a connection above the share is opened only for a read with more of
// its deadline left than the thread's last connection took to make: one that can't be ready
// in time would serve nobody, and stay open for readerIdle.
struct ReaderPick {
  std::shared_ptr<PgLink> link;
  bool connect = false;
};
ReaderPick pickReader(const PgPool& pool, Clock::time_point now, const PgLink* avoid,
                      const PgQuery* query, Clock::time_point until) {
  const auto share = static_cast<std::size_t>(std::max(1, pgOptions().poolPerThread));
  const auto holding = static_cast<std::size_t>(
      std::count_if(pool.readers.begin(), pool.readers.end(),
                    [query](const auto& l) { return heldBy(*l, query); }));
  const bool full = holding >= share;
  std::shared_ptr<PgLink> moving;
  std::shared_ptr<PgLink> stalled;
  for (const auto& l : pool.readers) {
    if (l.get() == avoid || (full && !heldBy(*l, query))) continue;
    auto& best = stuck(*l, now) ? stalled : moving;
    if (best == nullptr || l->ops.size() < best->ops.size()) best = l;
  }
  const std::size_t have = pool.readers.size() + static_cast<std::size_t>(pool.connecting);
  if (moving != nullptr && (moving->ops.empty() || have >= share)) return {moving};
  if (full) return {stalled};
  if (have < share) return {nullptr, true};
  if (pool.connecting > 0) return {};
  if (have < 2 * share && until - now > pool.lastConnect) return {nullptr, true};
  return {stalled};
}

// Whether a read of query, queued on link behind a stuck query, has somewhere better to go.
bool roomElsewhere(const PgLink& link, Clock::time_point now, const PgQuery* query,
                   Clock::time_point until) {
  const ReaderPick pick = pickReader(*tPool, now, &link, query, until);
  return pick.connect || tPool->connecting > 0 || (pick.link != nullptr && !stuck(*pick.link, now));
}

enum class Answer { Complete, Lost, Late, Behind, Cancelled };

// Waits for op's answers on link until the deadline. Lost: the connection went first. With
// mayMove, an op queued behind a query that has waited longer than stalledAfter is left
// there (Behind) once the thread has a connection that is not stuck, or room for one: a
// read can run again anywhere, and should not wait out another's lock or deadline.
asio::awaitable<Answer> awaitAnswer(const std::shared_ptr<PgLink>& link,
                                    const std::shared_ptr<PgOp>& op, PgDeadline deadline,
                                    bool mayMove) {
  const auto stalledAfter = pgOptions().stalledAfter;
  auto looked = Clock::time_point::min();  // when it last found nowhere better
  while (!op->done) {
    const bool behind = mayMove && !link->ops.empty() && link->ops.front() != op;
    auto wake = deadline.until;
    if (behind) {
      auto at = link->ops.front()->sent + stalledAfter;
      if (looked != Clock::time_point::min()) at = std::max(at, looked + stalledAfter);
      wake = std::min(wake, at);
    }
    op->wake.expires_at(wake);
    co_await op->wake.async_wait(asTuple);
    if (op->done) break;
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Answer::Cancelled;
    const auto now = Clock::now();
    if (now >= deadline.until) co_return Answer::Late;
    if (mayMove && !link->ops.empty() && link->ops.front() != op && stuck(*link, now)) {
      if (roomElsewhere(*link, now, op->read, deadline.until)) co_return Answer::Behind;
      looked = now;
    }
  }
  co_return op->unanswered ? Answer::Lost : Answer::Complete;
}

// A statement's answer is its own result, or its prepare's failure when that failed.
std::vector<PgResult> answersOf(PgOp& op) {
  std::vector<PgResult> out;
  for (std::size_t i = 0; i < op.results.size(); ++i) {
    if (op.prepares[i] != nullptr) {
      if (!op.results[i]) {
        out.push_back(std::move(op.results[i]));
        ++i;
      }
      continue;
    }
    out.push_back(std::move(op.results[i]));
  }
  return out;
}

// Whether every answer before the batch's last statement has come.
bool allButLastAnswered(const PgOp& op) { return op.results.size() + 1 >= op.prepares.size(); }

// Sends the batch and waits for its answers. What a connection runs belongs to one caller (a
// transaction, a new connection's settings), so once given up on, the connection is
// cancelled and dropped. Past the deadline, a statement still running is cancelled and the
// answers are still waited for, until commitBound: a cancelled statement fails, and the
// server answers the rest of the batch, COMMIT included, as aborted, so the outcome is
// known. A COMMIT the server has been sent on to, everything before it answered, is not
// cancelled (that could not undo it) but waited for. Cancelled by the caller, or past
// commitBound, the batch fails; a COMMIT then unanswered fails Unknown: it may have been made
// (a cancel may come too late, or not at all).
asio::awaitable<std::vector<PgResult>> runOn(const std::shared_ptr<PgLink>& link,
                                             std::span<const PgStatement> batch,
                                             PgDeadline deadline, Clock::time_point commitBound,
                                             bool* endedFirst = nullptr) {
  std::string error;
  const auto op = sendOn(link, batch, co_await asio::this_coro::executor, error);
  if (op == nullptr) {
    std::vector<PgResult> out;
    for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(failed(error, PgFailure::Unavailable));
    co_return out;
  }
  Answer answer = co_await awaitAnswer(link, op, deadline, /*mayMove=*/false);
  const bool commits = endsInCommit(batch);
  bool stopped = false;  // asked the server to stop the batch
  if (answer == Answer::Late && commitBound > deadline.until) {
    if (!commits || !allButLastAnswered(*op)) {
      cancelInBackground(link->conn);
      stopped = true;
    }
    answer = co_await awaitAnswer(link, op, {commitBound, deadline.budget}, /*mayMove=*/false);
  }
  if (endedFirst != nullptr) *endedFirst = op->endedFirst;
  if (answer == Answer::Late || answer == Answer::Cancelled) {
    if (!stopped) cancelInBackground(link->conn);
    if (commits && op->results.size() < op->prepares.size()) {
      const auto waited = std::chrono::round<std::chrono::milliseconds>(
          commitBound - (deadline.until - deadline.budget));
      breakLink(*link, pgUnknownOutcomeText(waited), PgFailure::Unknown);
    } else if (answer == Answer::Late) {
      breakLink(*link, pgTimeoutText(deadline.budget), PgFailure::TimedOut);
    } else {
      breakLink(*link, cancelledCall().error(), PgFailure::Cancelled);
    }
  } else if (stopped) {
    // Answered after all, the cancelled statement and those aborted after it failing: the
    // batch timed out, with what succeeded (a COMMIT the cancel came too late for) kept as
    // it is. The transaction may be left open on the connection, which is dropped.
    for (PgResult& r : op->results) {
      if (!r) r = timedOut(deadline);
    }
    breakLink(*link, pgTimeoutText(deadline.budget), PgFailure::TimedOut);
  }
  co_return answersOf(*op);
}

// libpq passes the server's messages that answer no query here: a FATAL one says the server
// is closing the connection (a shutdown, a terminated backend) before its end arrives.
void noteGoodbye(void* arg, const PGresult* message) {
  if (saysGoodbye(message)) static_cast<PgLink*>(arg)->goodbye = true;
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
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        error = cancelledCall();
      } else {
        error = Clock::now() >= deadline.until
                    ? timedOut(deadline)
                    : failed(pgConnectionError(link->conn), PgFailure::Unavailable);
      }
      co_return nullptr;
    }
    state = PQconnectPoll(link->conn);
  }
  if (!watchSocket(*link) || PQsetnonblocking(link->conn, 1) != 0 ||
      PQenterPipelineMode(link->conn) != 1) {
    error = failed(pgConnectionError(link->conn), PgFailure::Unavailable);
    co_return nullptr;
  }
  // libpq prints the server's notices on standard error by default; here they are only
  // looked at for a goodbye. The link owns the connection, so it outlives every call.
  PQsetNoticeReceiver(link->conn, noteGoodbye, link.get());
  std::vector<PgStatement> settings;
  for (const char* setting : kPgSessionSettings) settings.push_back({.command = setting});
  for (PgResult& r : co_await runOn(link, settings, deadline, deadline.until)) {
    if (!r) {
      error = std::move(r);
      co_return nullptr;
    }
  }
  co_return link;
}

// Whether bytes, the start of what the server sent an idle connection unasked (notices,
// parameter changes, notifications), hold an ErrorResponse of severity FATAL or PANIC.
bool holdsGoodbye(std::string_view bytes) {
  while (bytes.size() >= 5) {
    std::uint32_t length = 0;
    for (std::size_t i = 1; i <= 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    if (length < 4 || bytes.size() - 1 < length) return false;
    if (bytes[0] == 'E') {
      // Fields: a code byte and a text ending in NUL each, then a NUL. 'V': the severity,
      // never translated.
      for (std::string_view fields = bytes.substr(5, length - 4);
           !fields.empty() && fields[0] != '\0';) {
        const auto end = fields.find('\0', 1);
        if (end == std::string_view::npos) return false;
        const std::string_view value = fields.substr(1, end - 1);
        if (fields[0] == 'V' && (value == "FATAL" || value == "PANIC")) return true;
        fields.remove_prefix(end + 1);
      }
    }
    bytes.remove_prefix(1 + length);
  }
  return false;
}

// True when the idle connection has been closed by the server (a restart, a promotion, a
// terminated backend, idle_session_timeout). libpq's status says nothing of it until it reads
// the end of the stream, and in pipeline mode it leaves the server's FATAL message, which
// comes first, unread in its buffer: so the socket is looked at first, for its end or, still
// unread there, that message (peeked: libpq reads it later as ever); then what has arrived
// is read now, without waiting; what a live idle connection has there (nothing, mostly) is
// taken without harm.
bool closedWhileIdle(PgLink& link) {
  const int fd = link.socket.native_handle();
  pollfd peer{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) > 0) {
    bool gone = (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (!gone) {
      char bytes[2048];
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
      gone = n > 0 && holdsGoodbye({bytes, static_cast<std::size_t>(n)});
    }
    if (gone) {
      loseLink(link);
      return true;
    }
  }
  for (int reads = 0; reads < 4 && !link.goodbye; ++reads) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0 || PQconsumeInput(link.conn) == 0 ||
        PQstatus(link.conn) == CONNECTION_BAD) {
      loseLink(link);
      return true;
    }
  }
  if (!link.goodbye) return false;
  loseLink(link);
  return true;
}

// Closes the readers above the thread's share that have had no query for readerIdle, the
// longest idle first, until the share is left; ends once the thread has no more than that.
// Holds the pool only while it looks: its frame may outlive the thread.
asio::awaitable<void> closeIdleReaders(std::weak_ptr<PgPool> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const PgOptions& options = pgOptions();
  const auto share = static_cast<std::size_t>(std::max(1, options.poolPerThread));
  for (;;) {
    {
      const auto pool = weak.lock();
      if (pool == nullptr) co_return;
      auto& readers = pool->readers;
      std::stable_sort(readers.begin(), readers.end(),
                       [](const auto& a, const auto& b) { return a->lastUsed > b->lastUsed; });
      const auto now = Clock::now();
      auto due = [&](const auto& l) {
        return l->ops.empty() && now - l->lastUsed >= options.readerIdle;
      };
      for (auto at = readers.end(); at != readers.begin() && readers.size() > share;) {
        --at;
        if (due(*at)) at = readers.erase(at);
      }
      if (readers.size() <= share) {
        pool->sweeping = false;
        co_return;
      }
      // The next idle one to come due; with none idle, a look again after as long.
      auto next = now + options.readerIdle;
      for (const auto& l : readers) {
        if (l->ops.empty()) next = std::min(next, l->lastUsed + options.readerIdle);
      }
      timer.expires_at(next);
    }
    co_await timer.async_wait(asTuple);
  }
}

// A reading connection as pickReader places the read of query, checked before use when idle.
asio::awaitable<std::shared_ptr<PgLink>> takeReader(const PgQuery& query, PgDeadline deadline,
                                                    PgResult& error, const PgLink* avoid) {
  PgPool& pool = *tPool;
  for (;;) {
    const ReaderPick pick = pickReader(pool, Clock::now(), avoid, &query, deadline.until);
    if (pick.link != nullptr) {
      if (pick.link->ops.empty() && closedWhileIdle(*pick.link)) continue;
      co_return pick.link;
    }
    if (pick.connect) {
      ++pool.connecting;
      const auto began = Clock::now();
      auto made = co_await connectLink(deadline, error);
      --pool.connecting;
      if (made != nullptr) {
        pool.lastConnect = Clock::now() - began;
        pool.readers.push_back(made);
      }
      wakeWaiting(pool);
      const auto share = static_cast<std::size_t>(std::max(1, pgOptions().poolPerThread));
      if (pool.readers.size() > share && !pool.sweeping) {
        pool.sweeping = true;
        spawnOnLink(co_await asio::this_coro::executor, closeIdleReaders(tPool));
      }
      co_return made;
    }
    switch (co_await waitForPool(deadline)) {
      case PoolWait::Changed:
        continue;
      case PoolWait::Deadline:
        error = timedOut(deadline);
        co_return nullptr;
      case PoolWait::Cancelled:
        error = cancelledCall();
        co_return nullptr;
    }
  }
}

}  // namespace

namespace {

// Milliseconds as seconds, with no more decimals than they need: "7", "4.5", "0.25".
std::string secondsText(std::chrono::milliseconds budget) {
  const auto ms = budget.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return seconds;
}

}  // namespace

std::string pgTimeoutText(std::chrono::milliseconds budget) {
  return "数据库响应超时（" + secondsText(budget) + " 秒）";
}

std::string pgUnknownOutcomeText(std::chrono::milliseconds waited) {
  return "刷新结果未知：数据库 " + secondsText(waited) + " 秒内未确认提交，可能已保存";
}

namespace {

void noteRead(const PgResult& result) {
  if (result.failure() == PgFailure::Cancelled) return;  // says nothing of the database
  const bool failed = !result && (result.failure() == PgFailure::Unavailable ||
                                  result.failure() == PgFailure::TimedOut);
  noteStoreCall(failed, failed ? result.error() : std::string());
}

// A read past its deadline: when it is the one its connection is stuck on, the server is
// asked to stop it and the connection is dropped, the reads queued behind it running again
// elsewhere; queued behind another, it is left to be answered and dropped.
void giveUpRead(PgLink& link, const std::shared_ptr<PgOp>& op) {
  if (link.broken || link.ops.empty() || link.ops.front() != op) return;
  cancelInBackground(link.conn);
  link.givenUp = true;
  breakLink(link, "connection given up: a query before this one passed its deadline",
            PgFailure::Unavailable);
}

// How often a read goes again: once after its connection was lost, twice moved from behind
// a stuck query.
constexpr int kRetriesAfterLoss = 1;
constexpr int kMoves = 2;

}  // namespace

asio::awaitable<PgResult> pgRead(const PgQuery& query, const PgParams& params,
                                 PgDeadline deadline) {
  const PgStatement statement{.query = &query, .params = &params};
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<PgLink> left;  // the connection it was last moved from
  int losses = 0;
  int moves = 0;
  for (;;) {
    PgResult error(nullptr, "");
    const std::shared_ptr<PgLink> link = co_await takeReader(query, deadline, error, left.get());
    if (link == nullptr) {
      noteRead(error);
      co_return error;
    }
    std::string sendError;
    const auto op = sendOn(link, {&statement, 1}, executor, sendError);
    if (op != nullptr) op->read = &query;
    if (op == nullptr) {
      // Never sent: nothing reached the server.
      if (losses++ < kRetriesAfterLoss) continue;
      PgResult result = failed(sendError, PgFailure::Unavailable);
      noteRead(result);
      co_return result;
    }
    switch (co_await awaitAnswer(link, op, deadline, moves < kMoves)) {
      case Answer::Complete:
      case Answer::Lost:
        break;
      case Answer::Behind:
        ++moves;
        left = link;
        continue;
      case Answer::Late: {
        giveUpRead(*link, op);
        PgResult result = timedOut(deadline);
        noteRead(result);
        co_return result;
      }
      case Answer::Cancelled:
        co_return cancelledCall();
    }
    PgResult result = std::move(answersOf(*op).front());
    // The connection went before the answer, or with it (a backend's FATAL goodbye): the
    // read runs once more, on a new connection, as the thread's idle ones went with it.
    if (!result && result.failure() == PgFailure::Unavailable && link->broken &&
        losses < kRetriesAfterLoss && Clock::now() < deadline.until) {
      ++losses;
      continue;
    }
    // Queued behind a read given up at its deadline, it never ran: it goes again for as long
    // as its own deadline lasts (reads of one route, sent together, share a connection and
    // nearly a deadline), and past it is late, as that one was.
    if (!result && link->givenUp && op->unanswered) {
      if (Clock::now() < deadline.until) continue;
      result = timedOut(deadline);
    }
    noteRead(result);
    co_return result;
  }
}

PgWriteLink::~PgWriteLink() {
  if (link_ == nullptr) return;
  // Only one holds the thread's write connection at a time, broken or not.
  if (const auto pool = pool_.lock()) {
    pool->writerTaken = false;
    wakeWaiting(*pool);
  }
}

bool PgWriteLink::broken() const { return link_ == nullptr || link_->broken; }

asio::awaitable<std::vector<PgResult>> PgWriteLink::run(std::span<const PgStatement> batch,
                                                        PgDeadline deadline,
                                                        Clock::time_point commitBound) {
  co_return co_await runOn(link_, batch, deadline, std::max(commitBound, deadline.until),
                           &endedFirst_);
}

asio::awaitable<PgWriteLinkOrError> pgTakeWriteLink(PgDeadline deadline) {
  PgWriteLinkOrError out;
  PgPool& pool = *tPool;
  for (;;) {
    if (!pool.writerTaken) {
      if (const auto idle = pool.writer; idle != nullptr && closedWhileIdle(*idle)) {
        pool.writer.reset();
      }
      pool.writerTaken = true;
      if (pool.writer == nullptr) {
        auto made = co_await connectLink(deadline, out.error);
        if (made == nullptr) {
          pool.writerTaken = false;
          wakeWaiting(pool);
          co_return out;
        }
        pool.writer = std::move(made);
      }
      out.link = PgWriteLink(pool.writer, tPool);
      co_return out;
    }
    switch (co_await waitForPool(deadline)) {
      case PoolWait::Changed:
        continue;
      case PoolWait::Deadline:
        out.error = timedOut(deadline);
        co_return out;
      case PoolWait::Cancelled:
        out.error = cancelledCall();
        co_return out;
    }
  }
}
