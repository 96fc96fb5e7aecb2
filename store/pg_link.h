// The serving threads' PostgreSQL connections: each thread keeps a few, in libpq's pipeline
// mode, watched by the thread's own event loop, so a query in flight holds no thread and one
// connection carries many at once. Every call has a deadline; a connection that lets one
// pass is cancelled and dropped.
//
//   PgParams params;
//   params.text(symbol);
//   PgResult rows = co_await pgRead(kFindStock, params, pgDeadline(pgOptions().readDeadline));
//   if (!rows) co_return rows.error();
//
// A thread runs one event loop for its whole life; these must be awaited on it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "store/pg.h"

// When a call must have its answer, and the budget it was given (named in the timeout's text).
struct PgDeadline {
  std::chrono::steady_clock::time_point until;
  std::chrono::milliseconds budget;
};
inline PgDeadline pgDeadline(std::chrono::milliseconds budget) {
  return {std::chrono::steady_clock::now() + budget, budget};
}

// One statement of a batch: a named query with its values, or a plain command (BEGIN).
struct PgStatement {
  const PgQuery* query = nullptr;
  const PgParams* params = nullptr;
  const char* command = nullptr;
};

// Runs query on one of the calling thread's reading connections, connecting when it has too
// few; an idle one is checked first for a goodbye from the server. A read whose connection
// broke (the server restarted, a standby promoted) is tried once more on a new one, and one
// queued behind a query stuck past stalledAfter moves to another connection: reads change
// nothing. Past the deadline: failure() is TimedOut, the text says after how long, and only
// this read fails. Cancelled (by whoever awaits it): failure() is Cancelled.
boost::asio::awaitable<PgResult> pgRead(const PgQuery& query, const PgParams& params,
                                        PgDeadline deadline);

struct PgLink;
struct PgPool;

// The calling thread's connection for transactions, held alone while this lives: the
// statements of one transaction must not interleave with another's.
class PgWriteLink {
 public:
  PgWriteLink() = default;
  // The pool is the thread's that lent the link, given it back when this goes.
  PgWriteLink(std::shared_ptr<PgLink> link, std::weak_ptr<PgPool> pool)
      : link_(std::move(link)), pool_(std::move(pool)) {}
  PgWriteLink(PgWriteLink&&) noexcept = default;
  PgWriteLink& operator=(PgWriteLink&&) noexcept = default;
  ~PgWriteLink();

  explicit operator bool() const { return link_ != nullptr; }
  // Sends the statements and one Sync, in one write: the server runs them in order, and after
  // a failed one answers the rest as aborted up to the Sync. One result per statement.
  // Past the deadline a statement still running is cancelled, and the answers are waited for
  // until commitBound (at least the deadline), so that a cancelled transaction is known to
  // have failed (TimedOut). A batch ending in COMMIT whose other statements have all answered
  // is not cancelled: its COMMIT is waited for until commitBound, and then fails Unknown, the
  // text saying the outcome is not known (pgUnknownOutcomeText). Either way, once given up
  // on, the connection is dropped.
  boost::asio::awaitable<std::vector<PgResult>> run(
      std::span<const PgStatement> batch, PgDeadline deadline,
      std::chrono::steady_clock::time_point commitBound = {});
  // True once the connection is gone: later statements fail without being sent.
  bool broken() const;
  // True when the last run's first answer was the server's FATAL message: the server ended
  // the connection (a shutdown, a terminated backend, an idle session's end) before any of
  // its statements completed, and it sends the answers of what it ran before that message,
  // so none of them took effect. Such a batch may go again on a new connection.
  bool endedBeforeAny() const { return endedFirst_; }

 private:
  std::shared_ptr<PgLink> link_;
  std::weak_ptr<PgPool> pool_;
  bool endedFirst_ = false;
};

// Takes the calling thread's write connection, waiting for the thread's other transaction to
// end and connecting when there is none or the one there was has closed (a connection found
// broken before anything is sent is replaced, so a refresh after a server restart is not
// lost). The failure when none could be had by the deadline.
struct PgWriteLinkOrError {
  PgWriteLink link;
  PgResult error{nullptr, ""};
};
boost::asio::awaitable<PgWriteLinkOrError> pgTakeWriteLink(PgDeadline deadline);

// The text a call past its deadline fails with: the service's own, naming the budget.
std::string pgTimeoutText(std::chrono::milliseconds budget);
// The text of a COMMIT not answered within waited: the refresh may or may not be stored.
std::string pgUnknownOutcomeText(std::chrono::milliseconds waited);
