// The serving threads' PostgreSQL calls as their caller sees them, on a throwaway cluster of
// the test's own: a read its caller cancels answers so at once, and is neither a timeout at
// its deadline nor the end of its connection's other work.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "store/pg_link.h"
#include "tests/support/pg_client.h"
#include "tests/support/pg_cluster.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs io until done holds, for bound at most; whether it came to hold.
bool runUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds bound) {
  for (const auto giveUp = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < giveUp;) {
    if (done()) return true;
    io.run_for(5ms);
  }
  return done();
}

// The read's answer into out (co_spawn hands back only what has a default value).
asio::awaitable<void> readInto(const PgQuery& query, const PgParams& params, PgDeadline deadline,
                               std::optional<PgResult>& out) {
  out.emplace(co_await pgRead(query, params, deadline));
}

long waitingOnLocks(const std::string& conninfo) {
  auto result = pgQuery(conninfo, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
  const auto* rows = std::get_if<SqlRows>(&result);
  return rows != nullptr && rows->size() == 1 ? std::stol(rows->front().front()) : -1;
}

}  // namespace

TEST(PgLink, ACancelledReadAnswersCancelledAtOnceAndTheConnectionServesTheNext) {
  auto made = createPgCluster({});
  ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
  PgClusterGuard guard(std::get<PgCluster>(made));
  ASSERT_EQ(startPgCluster(guard.cluster()), std::nullopt);
  ASSERT_EQ(createPgDatabase(guard.cluster(), "links"), std::nullopt);
  const std::string url = pgConninfo(guard.cluster(), "links");
  ASSERT_EQ(pgExec(url, "CREATE TABLE held (n int); CREATE TABLE free (n int)"), std::nullopt);
  PgOptions options;
  options.poolPerThread = 1;
  ASSERT_TRUE(openPostgres(url, options).ok());

  static constexpr PgQuery kHeld{"held", "SELECT count(*) FROM held"};
  static constexpr PgQuery kFree{"free", "SELECT count(*) FROM free"};
  const PgParams none;
  // The thread's connections are its own for its whole life (the main thread's, here), and
  // so is the loop that watches them.
  static asio::io_context& io = *new asio::io_context;
  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  asio::cancellation_signal cancel;
  std::optional<PgResult> held;
  asio::co_spawn(io, readInto(kHeld, none, pgDeadline(30s), held),
                 asio::bind_cancellation_slot(cancel.slot(), [](const std::exception_ptr&) {}));
  ASSERT_TRUE(runUntil(io, [&] { return waitingOnLocks(url) == 1; }, 10s));
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return held.has_value(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  EXPECT_EQ(held->failure(), PgFailure::Cancelled) << held->error();

  // The cancelled read's query still waits on the server; the thread's next read is
  // answered all the same.
  std::optional<PgResult> next;
  asio::co_spawn(io, readInto(kFree, none, pgDeadline(5s), next), [](const std::exception_ptr&) {});
  ASSERT_TRUE(runUntil(io, [&] { return next.has_value(); }, 10s));
  EXPECT_TRUE(*next) << next->error();
  EXPECT_EQ(next->rows(), 1);
}
