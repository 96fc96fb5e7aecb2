#include "store/db.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Connection {
  sqlite3* handle = nullptr;
  unsigned generation = 0;
  std::chrono::steady_clock::time_point busySince;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements;

  ~Connection() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(handle);
  }
};

std::mutex gOpenMutex;  // guards gPath, gJournal and the write connection's replacement
std::string gPath;
JournalMode gJournal;
std::atomic<unsigned> gGeneration{0};
std::mutex gWriteMutex;
std::unique_ptr<Connection> gWriter;

// Waits out another connection's lock for up to kBusyTimeoutMs, retrying every
// millisecond. The engine's own timeout backs off to 100 ms between tries. In the rollback
// journal mode (a file that would not take WAL) a refresh leaves readers only the few
// milliseconds of its inserts between two commits, the commit holding the file exclusively
// through every disk sync; on a slow disk readers backing off that far kept missing those
// gaps and waited a second or more, or failed.
int retryEveryMillisecond(void* arg, int attempts) {
  auto* conn = static_cast<Connection*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) conn->busySince = now;
  if (now - conn->busySince >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

std::unique_ptr<Connection> openConnection(const std::string& path, std::string& error) {
  auto conn = std::make_unique<Connection>();
  // Each connection is used by one thread at a time (readers are per thread, the writer is
  // under gWriteMutex), so the engine's own per-connection mutex is not needed.
  const int rc = sqlite3_open_v2(path.c_str(), &conn->handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    error = conn->handle != nullptr ? sqlite3_errmsg(conn->handle) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_handler(conn->handle, retryEveryMillisecond, conn.get());
  return conn;
}

// The text of the first column of sql's first row; nullopt (and the engine's text) on failure.
std::optional<std::string> queryText(sqlite3* db, const char* sql, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::string> text;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* value = sqlite3_column_text(stmt, 0);
    text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  } else {
    error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return text;
}

// In WAL mode readers and the writer don't block each other: a read never waits for a
// commit, nor a commit for another program's open read. The mode is stored in the file.
// synchronous stays at the engine's default, FULL, which syncs the log at every commit, so
// an answered refresh survives a power cut (NORMAL would sync only at checkpoints).
JournalMode switchToWAL(sqlite3* db) {
  JournalMode journal;
  std::string refusal;
  if (auto mode = queryText(db, "PRAGMA journal_mode=WAL", refusal)) {
    journal.Mode = *mode;
    return journal;
  }
  journal.Refusal = refusal;
  std::string ignored;
  journal.Mode = queryText(db, "PRAGMA journal_mode", ignored).value_or("unknown");
  return journal;
}

// The statement for sql on conn, prepared on first use. sql must be a string literal: the
// cache is keyed by its address.
sqlite3_stmt* cachedStatement(Connection& conn, const char* sql, std::string& error) {
  for (auto& [text, stmt] : conn.statements) {
    if (text == sql) return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(conn.handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    error = sqlite3_errmsg(conn.handle);
    return nullptr;
  }
  conn.statements.emplace_back(sql, stmt);
  return stmt;
}

Connection* readerConnection(std::string& error) {
  thread_local std::unique_ptr<Connection> reader;
  const unsigned generation = gGeneration.load(std::memory_order_acquire);
  if (reader == nullptr || reader->generation != generation) {
    reader.reset();
    std::string path;
    {
      std::lock_guard<std::mutex> lock(gOpenMutex);
      path = gPath;
    }
    reader = openConnection(path, error);
    if (reader == nullptr) return nullptr;
    reader->generation = generation;
  }
  return reader.get();
}

}  // namespace

std::optional<std::string> openDB(const std::string& path) {
  // Off by default: the allocation counters take a global mutex on every malloc, which
  // readers on all cores would fight over.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::string error;
  auto writer = openConnection(path, error);
  if (writer == nullptr) return error;
  JournalMode journal = switchToWAL(writer->handle);
  std::lock_guard<std::mutex> write(gWriteMutex);
  std::lock_guard<std::mutex> lock(gOpenMutex);
  gPath = path;
  gJournal = std::move(journal);
  gWriter = std::move(writer);
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
  return std::nullopt;
}

JournalMode journalMode() {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  return gJournal;
}

Statement Statement::read(const char* sql) {
  std::string error;
  Connection* conn = readerConnection(error);
  if (conn == nullptr) return Statement(nullptr, std::move(error));
  sqlite3_stmt* stmt = cachedStatement(*conn, sql, error);
  return Statement(stmt, std::move(error));
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), error_(std::move(other.error_)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

Step Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  return Step::Error;
}

void Statement::reset() { sqlite3_reset(stmt_); }

WriteSession::WriteSession() : lock_(gWriteMutex) {}

Statement WriteSession::prepare(const char* sql) {
  std::string error;
  if (gWriter == nullptr) return Statement(nullptr, "database is not open");
  sqlite3_stmt* stmt = cachedStatement(*gWriter, sql, error);
  return Statement(stmt, std::move(error));
}

std::optional<std::string> WriteSession::exec(const char* sql) {
  if (gWriter == nullptr) return std::string("database is not open");
  char* message = nullptr;
  if (sqlite3_exec(gWriter->handle, sql, nullptr, nullptr, &message) == SQLITE_OK) {
    return std::nullopt;
  }
  std::string error = message != nullptr ? message : sqlite3_errmsg(gWriter->handle);
  sqlite3_free(message);
  return error;
}

bool WriteSession::inTransaction() const {
  return gWriter != nullptr && sqlite3_get_autocommit(gWriter->handle) == 0;
}
