#include "store/pg_listen.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "store/change_feed.h"
#include "store/pg.h"
#include "store/pg_lookups.h"
#include "store/pg_refresh.h"
#include "store/pg_row.h"
#include "store/query_columns.h"

namespace {

// Long enough not to hammer a server that is starting; short beside a restart's
// seconds.
constexpr std::chrono::milliseconds kRetryAfter{500};
// How soon a stop is noticed while nothing arrives.
constexpr int kPollMs = 250;

struct Connection {
  PGconn* conn = nullptr;
  ~Connection() { PQfinish(conn); }
};

bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait_for(lock, stop, span, [] { return false; });
  return !stop.stop_requested();
}

// A command's outcome, the result let go.
bool ran(PGresult* result, ExecStatusType want) {
  const bool ok = PQresultStatus(result) == want;
  PQclear(result);
  return ok;
}

// Connected with the session settings every connection has (the read of a row must not wait
// on a lock for ever), the row's statement prepared and the channel listened to.
std::unique_ptr<Connection> connectListening() {
  const PgConnectParams params = pgConnectParams();
  auto c = std::make_unique<Connection>();
  c->conn = PQconnectdbParams(params.keys.data(), params.values.data(), 1);
  if (c->conn == nullptr || PQstatus(c->conn) != CONNECTION_OK) return nullptr;
  PQsetNoticeProcessor(
      c->conn, [](void*, const char*) {}, nullptr);
  for (const char* setting : kPgSessionSettings) {
    if (!ran(PQexec(c->conn, setting), PGRES_COMMAND_OK)) return nullptr;
  }
  if (!ran(PQprepare(c->conn, kPgFindStock.name, kPgFindStock.sql, 0, nullptr),
           PGRES_COMMAND_OK)) {
    return nullptr;
  }
  const std::string listen = std::string("LISTEN ") + kPgChangeChannel;
  if (!ran(PQexec(c->conn, listen.c_str()), PGRES_COMMAND_OK)) return nullptr;
  return c;
}

// Passes the symbol's row on; false when it could not be read (a lock held past
// lock_timeout, the connection lost), so the change may have gone to no one.
bool passOnStock(PGconn* conn, const char* symbol) {
  const char* values[] = {symbol};
  PGresult* result = PQexecPrepared(conn, kPgFindStock.name, 1, values, nullptr, nullptr,
                                    /*binary results=*/1);
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    PQclear(result);
    return false;
  }
  Stock row;
  const bool found = PQntuples(result) == 1 &&
                     readRow(PgRow{result, 0}, std::span<const Field<Stock>>(kStockFields), row);
  PQclear(result);
  if (found) noteStockStored(row);
  return true;
}

// Until the connection fails or the stop: each notification's row passed on, and the streams
// told to read everything again when one could not be.
void listenOn(PGconn* conn, std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0) continue;  // a signal
    if (ready == 0) continue;
    if (PQconsumeInput(conn) == 0) return;
    bool missed = false;
    while (PGnotify* note = PQnotifies(conn)) {
      if (!passOnStock(conn, note->extra)) missed = true;
      PQfreemem(note);
    }
    if (missed) noteChangesMaybeMissed();
    if (PQstatus(conn) != CONNECTION_OK) return;
  }
}

void listenLoop(std::stop_token stop) {
  bool listenedBefore = false;
  while (!stop.stop_requested()) {
    std::unique_ptr<Connection> c = connectListening();
    if (!c) {
      if (!sleepUnlessStopped(stop, kRetryAfter)) return;
      continue;
    }
    // Back after a loss: whatever was notified meanwhile went to no one here.
    if (listenedBefore) noteChangesMaybeMissed();
    listenedBefore = true;
    listenOn(c->conn, stop);
  }
}

}  // namespace

void startPgChangeListen() {
  // Lives as long as the process: the service ends with _Exit, a test's process
  // with exit.
  static std::jthread listener(listenLoop);
}
