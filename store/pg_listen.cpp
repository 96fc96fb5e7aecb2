#include "store/pg_listen.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>

#include "store/change_feed.h"
#include "store/pg.h"
#include "store/pg_refresh.h"
#include "store/pg_row.h"
#include "store/query_columns.h"

namespace {

// Long enough not to hammer a server that is starting; short beside a restart's
// seconds.
constexpr std::chrono::milliseconds kRetryAfter{500};
// How soon a stop is noticed while nothing arrives.
constexpr int kPollMs = 250;
// Symbols read in one statement: a flood of distinct payloads costs a statement per this
// many, each a few milliseconds of index lookups.
constexpr std::size_t kBatchSymbols = 500;
// What may wait to be read, in distinct symbols and their bytes (a payload may be 8,000
// bytes): past either, what waits is dropped and the streams are told to resync.
constexpr std::size_t kBacklogSymbols = 20'000;
constexpr std::size_t kBacklogBytes = std::size_t{4} << 20;
// Reads of the socket between two statements: a flood that never stops still leaves room
// for the rows it delays.
constexpr int kReadsPerBatch = 32;
// Resyncs owed to drops and failed reads go out at most this often: each makes every page
// read its list again, which a flood of notifications must not be able to drive.
constexpr std::chrono::milliseconds kResyncSpacing{1000};

// The rows of many symbols, by the same comparison as the lookup of one.
constexpr const char* kFindStocksName = "find_stocks";
constexpr const char* kFindStocksSql =
    R"sql(SELECT * FROM stocks WHERE symbol COLLATE "C" = ANY($1::text[]))sql";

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
// on a lock for ever), the rows' statement prepared and the channel listened to.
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
  if (!ran(PQprepare(c->conn, kFindStocksName, kFindStocksSql, 0, nullptr), PGRES_COMMAND_OK)) {
    return nullptr;
  }
  const std::string listen = std::string("LISTEN ") + kPgChangeChannel;
  if (!ran(PQexec(c->conn, listen.c_str()), PGRES_COMMAND_OK)) return nullptr;
  return c;
}

// The symbols notified and not yet read, each once, oldest first: a symbol notified again
// while it waits is read once, after its newest commit, and passed on as its newest row.
struct Backlog {
  std::deque<std::string> order;
  std::unordered_set<std::string> waiting;
  std::size_t bytes = 0;
  // Something notified went unread (dropped past the bound, or its read failed): the
  // streams are owed a resync.
  bool owed = false;
};

void noteNotified(Backlog& backlog, const char* symbol) {
  if (!backlog.waiting.insert(symbol).second) return;
  backlog.order.emplace_back(symbol);
  backlog.bytes += backlog.order.back().size();
  if (backlog.order.size() > kBacklogSymbols || backlog.bytes > kBacklogBytes) {
    backlog.order.clear();
    backlog.waiting.clear();
    backlog.bytes = 0;
    backlog.owed = true;
  }
}

// What libpq has parsed already: those that came in during a statement are there, not on
// the socket.
void takeParsed(PGconn* conn, Backlog& backlog) {
  while (PGnotify* note = PQnotifies(conn)) {
    noteNotified(backlog, note->extra);
    PQfreemem(note);
  }
}

// Takes in what has arrived, without waiting for more; false when the connection failed.
bool readArrived(PGconn* conn, Backlog& backlog) {
  for (int read = 0; read < kReadsPerBatch; ++read) {
    if (PQconsumeInput(conn) == 0) return false;
    takeParsed(conn, backlog);
    if (PQstatus(conn) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  return true;
}

// '{"A","B"}', each element quoted, as text[] reads it.
std::string textArray(const std::deque<std::string>& symbols, std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += '"';
    for (const char c : symbols[i]) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  text += '}';
  return text;
}

// Reads the oldest waiting symbols' rows in one statement and passes on those found (a
// payload that names no row costs its share of the statement, nothing more); false when the
// statement failed (a lock held past lock_timeout, the connection lost), and the changes it
// stood for may have gone to no one.
bool passOnBatch(PGconn* conn, Backlog& backlog) {
  const std::size_t count = std::min(backlog.order.size(), kBatchSymbols);
  const std::string symbols = textArray(backlog.order, count);
  for (std::size_t i = 0; i < count; ++i) {
    backlog.bytes -= backlog.order.front().size();
    backlog.waiting.erase(backlog.order.front());
    backlog.order.pop_front();
  }
  const char* values[] = {symbols.c_str()};
  PGresult* result = PQexecPrepared(conn, kFindStocksName, 1, values, nullptr, nullptr,
                                    /*binary results=*/1);
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    PQclear(result);
    return false;
  }
  const int rows = PQntuples(result);
  for (int i = 0; i < rows; ++i) {
    Stock row;
    if (readRow(PgRow{result, i}, std::span<const Field<Stock>>(kStockFields), row)) {
      noteStockStored(row);
    }
  }
  PQclear(result);
  return true;
}

// Until the connection fails or the stop: what is notified read in batches, and the streams
// told to read everything again when some of it could not be.
void listenOn(PGconn* conn, std::stop_token stop) {
  Backlog backlog;
  auto lastResync = std::chrono::steady_clock::now() - kResyncSpacing;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (backlog.owed && now - lastResync >= kResyncSpacing) {
      noteChangesMaybeMissed();
      backlog.owed = false;
      lastResync = now;
    }
    int waitMs = kPollMs;
    if (!backlog.order.empty()) {
      waitMs = 0;
    } else if (backlog.owed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          lastResync + kResyncSpacing - now);
      waitMs = std::clamp(static_cast<int>(left.count()) + 1, 0, kPollMs);
    }
    pollfd p{PQsocket(conn), POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0) continue;  // a signal
    if (ready > 0 && !readArrived(conn, backlog)) return;
    if (backlog.order.empty()) continue;
    if (!passOnBatch(conn, backlog)) backlog.owed = true;
    if (PQstatus(conn) != CONNECTION_OK) return;
    takeParsed(conn, backlog);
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
