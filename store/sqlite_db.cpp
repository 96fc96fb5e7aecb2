#include "store/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "store/change_feed.h"
#include "store/sqlite_file_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  sqlite3* handle = nullptr;
  unsigned generation = 0;
  Clock::time_point busySince;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements;

  ~Connection() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(handle);
  }
};

// What the connections share. The write lock serialises writers and guards writer; a
// connection's generation is compared with generation to know it is on the open file. The
// file watch (store/sqlite_file_watch.h) takes its own lock only inside its functions, so it
// may be called with this one held.
// How the connections open the file. ReadOnly and Immutable are for a file the process can't
// write in a folder it can't write either (run as another user, a read-only mount).
enum class OpenAs { ReadWrite, ReadOnly, Immutable };

struct Connections {
  std::mutex writeMutex;
  std::unique_ptr<Connection> writer;
  std::atomic<unsigned> generation{0};
  std::atomic<SqliteReopenHook> reopenHook{nullptr};
  std::atomic<int> busyTimeoutMs{kBusyTimeoutMs};  // the open's
  // The connections moved to another file during the write session now held: its end tells
  // the change feed, whose streams' rows may be of the old file.
  std::atomic<bool> moved{false};
  std::atomic<OpenAs> openAs{OpenAs::ReadWrite};  // the writer's, which readers follow
};
Connections gShared;

// Reading statements the calling thread holds now: its connection is not replaced under them.
thread_local int tBorrowedReads = 0;
// The calling thread holds the write lock: its reads don't wait for it, nor move files.
thread_local bool tWriting = false;

// Waits out another connection's lock for up to the busy timeout, retrying every
// millisecond. The engine's own timeout backs off to 100 ms between tries. In the rollback
// journal mode (a file that would not take WAL) a refresh leaves readers only the few
// milliseconds of its inserts between two commits, the commit holding the file exclusively
// through every disk sync; on a slow disk readers backing off that far kept missing those
// gaps and waited a second or more, or failed.
int retryEveryMillisecond(void* arg, int attempts) {
  auto* conn = static_cast<Connection*>(arg);
  const auto now = Clock::now();
  if (attempts == 0) conn->busySince = now;
  if (now - conn->busySince >= std::chrono::milliseconds(gShared.busyTimeoutMs.load())) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// The name the engine takes for an immutable open: a URI, its path's %, ? and # escaped.
std::string immutableUri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%') uri += "%25";
    else if (c == '?') uri += "%3f";
    else if (c == '#') uri += "%23";
    else uri += c;
  }
  return uri + "?immutable=1";
}

std::unique_ptr<Connection> openConnection(const std::string& path, OpenAs as, int createFlag,
                                           std::string& error) {
  auto conn = std::make_unique<Connection>();
  // Each connection is used by one thread at a time (readers are per thread, the writer is
  // under the write lock), so the engine's own per-connection mutex is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= as == OpenAs::ReadWrite ? SQLITE_OPEN_READWRITE | createFlag : SQLITE_OPEN_READONLY;
  if (as == OpenAs::Immutable) flags |= SQLITE_OPEN_URI;
  const std::string name = as == OpenAs::Immutable ? immutableUri(path) : path;
  const int rc = sqlite3_open_v2(name.c_str(), &conn->handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    error = conn->handle != nullptr ? sqlite3_errmsg(conn->handle) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_handler(conn->handle, retryEveryMillisecond, conn.get());
  return conn;
}

// True when the file at the connection's path is no longer the one it has open.
bool hasMoved(const Connection& conn) {
  int moved = 0;
  sqlite3_file_control(conn.handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  return moved != 0;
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
SqliteJournalMode switchToWAL(sqlite3* db) {
  SqliteJournalMode journal;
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

// Moves the connections from a reading thread: through a write session, which does it.
void followFromReader() {
  markSqliteFileReplaced();
  SqliteWriteSession follow;
}

struct OpenedWriter {
  std::unique_ptr<Connection> Writer;
  SqliteFileId Db;
  SqliteJournalMode Journal;
  OpenAs As = OpenAs::ReadWrite;
};

// Whether the file can be read on conn: nullopt, or the engine's primary code and text.
std::optional<std::pair<int, std::string>> unreadable(sqlite3* db) {
  std::string error;
  if (queryText(db, "SELECT count(*) FROM sqlite_schema", error)) return std::nullopt;
  return std::pair{sqlite3_errcode(db) & 0xFF, error};
}

// True when path has no -wal beside it, or an empty one: the file holds every commit.
bool noLogBeside(const std::string& path) {
  struct stat st {};
  return ::stat((path + "-wal").c_str(), &st) != 0 ? errno == ENOENT : st.st_size == 0;
}

// A WAL file in a folder the process can't write: the engine can't make the -shm beside it,
// and fails every read. With a -shm there already it reads the file read-only (mode=ro); with
// no log beside it, the file is all there is, read as immutable (no -shm, no locks: changes
// another process makes are not seen). A log without a -shm holds commits that only a
// process able to write the folder can read: refused, with the reason.
std::unique_ptr<Connection> openReadOnly(const std::string& path, const std::string& refusal,
                                         OpenAs& as, std::string& error) {
  for (const OpenAs tried : {OpenAs::ReadOnly, OpenAs::Immutable}) {
    if (tried == OpenAs::Immutable && !noLogBeside(path)) break;
    auto conn = openConnection(path, tried, 0, error);
    if (conn != nullptr && !unreadable(conn->handle)) {
      as = tried;
      return conn;
    }
  }
  error = "数据库文件所在目录不可写, 其 -wal 中有尚未写回的提交而没有 -shm, 无法只读打开: " + refusal;
  return nullptr;
}

// A write connection on path (created when absent), in WAL mode where the file takes it, or
// read-only where the folder can't be written (openReadOnly).
std::optional<OpenedWriter> openWriter(const std::string& path, std::string& error) {
  auto writer = openConnection(path, OpenAs::ReadWrite, SQLITE_OPEN_CREATE, error);
  if (writer == nullptr) return std::nullopt;
  SqliteJournalMode journal = switchToWAL(writer->handle);
  OpenAs as = OpenAs::ReadWrite;
  if (const auto failure = unreadable(writer->handle);
      failure && (failure->first == SQLITE_CANTOPEN || failure->first == SQLITE_READONLY)) {
    writer = openReadOnly(path, failure->second, as, error);
    if (writer == nullptr) return std::nullopt;
    journal = SqliteJournalMode{"wal", {}, as == OpenAs::Immutable ? "immutable" : "mode=ro"};
  } else if (sqlite3_db_readonly(writer->handle, "main") == 1) {
    // The engine fell back to reading a file it may not write: served in its own mode.
    journal.ReadOnly = "mode=ro";
  }
  const std::optional<SqliteFileId> db = sqliteFileIdOf(path);
  if (!db || hasMoved(*writer)) {
    error = "database file " + path + " changed while opening";
    return std::nullopt;
  }
  return OpenedWriter{std::move(writer), *db, std::move(journal), as};
}

// Under the write lock, once the writer is on path: records the file it has open and moves
// the readers, each at its next statement.
void recordOpenFile(const std::string& path, SqliteFileId db, SqliteJournalMode journal,
                    OpenAs as) {
  gShared.openAs.store(as, std::memory_order_release);
  watchSqliteFile(path, db, std::move(journal));
  gShared.generation.fetch_add(1, std::memory_order_acq_rel);
}

// Under the write lock: moves every connection to the file now at the path. Left open when
// the new file can't be opened (a folder gone read-only): the old one goes on serving, and
// the next check tries again.
void followReplacedFile(SqliteWriteSession& session) {
  clearSqliteFileReplaced();
  const std::optional<SqliteOpenFiles> old = replacedSqliteFiles();
  if (!old) return;  // another caller has moved them already
  removeSqliteSideFiles(*old);
  std::string error;
  std::optional<OpenedWriter> opened = openWriter(old->Path, error);
  if (!opened) return;
  // The old writer closes here. Its file having moved, the engine neither checkpoints it nor
  // deletes the -wal and -shm by name, which are the new file's by now.
  gShared.writer = std::move(opened->Writer);
  // The schema before the file is recorded: a reader opening its first connection meanwhile
  // finds the file not yet the open one, and waits for the move to end.
  if (SqliteReopenHook hook = gShared.reopenHook.load()) hook(session);
  recordOpenFile(old->Path, opened->Db, std::move(opened->Journal), opened->As);
  gShared.moved.store(true, std::memory_order_release);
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

// A reading connection on the file the writer has open. Readers never create the file: one
// that did, after a delete, would serve an empty file of its own.
std::unique_ptr<Connection> openReader(std::string& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = openConnection(watchedSqlitePath(), gShared.openAs.load(std::memory_order_acquire),
                               0, error);
    if (conn != nullptr && !hasMoved(*conn) && sqliteFileStillOpen()) return conn;
    conn.reset();
    // Opened between a replacement and its notice, it would read the new file (perhaps with
    // the old file's -wal) while the other threads read the old one: move them all first.
    // The thread holding the write session can't: it would wait for itself.
    if (tWriting) break;
    followFromReader();
  }
  if (error.empty()) error = "database file replaced while opening";
  return nullptr;
}

Connection* readerConnection(std::string& error) {
  thread_local std::unique_ptr<Connection> reader;
  // Only the thread that found the file replaced waits for the write session to move the
  // connections; the others go on reading the old file until the move is done.
  if (!tWriting && sqliteFileCheckFindsReplaced()) followFromReader();
  const unsigned generation = gShared.generation.load(std::memory_order_acquire);
  if (reader != nullptr && (reader->generation == generation || tBorrowedReads > 0)) {
    return reader.get();
  }
  reader.reset();
  reader = openReader(error);
  if (reader == nullptr) return nullptr;
  reader->generation = generation;
  return reader.get();
}

}  // namespace

StoreStatus openSqlite(const std::string& path, int busyTimeoutMs) {
  gShared.busyTimeoutMs.store(busyTimeoutMs);
  // Off by default: the allocation counters take a global mutex on every malloc, which
  // readers on all cores would fight over.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::lock_guard<std::mutex> write(gShared.writeMutex);
  std::string error;
  std::optional<OpenedWriter> opened = openWriter(path, error);
  if (!opened) return StoreStatus::failed(std::move(error));
  gShared.writer = std::move(opened->Writer);
  recordOpenFile(path, opened->Db, std::move(opened->Journal), opened->As);
  clearSqliteFileReplaced();
  return {};
}

SqliteJournalMode sqliteJournalMode() { return watchedSqliteJournal(); }

void setSqliteReopenHook(SqliteReopenHook hook) { gShared.reopenHook.store(hook); }

SqliteStatement SqliteStatement::forReading(const char* sql) {
  std::string error;
  Connection* conn = readerConnection(error);
  if (conn == nullptr) return SqliteStatement(nullptr, std::move(error), false);
  sqlite3_stmt* stmt = cachedStatement(*conn, sql, error);
  if (stmt != nullptr) ++tBorrowedReads;
  SqliteStatement st(stmt, std::move(error), stmt != nullptr);
  // A first prepare reads the schema, and so waits on a lock like any read.
  const int code = sqlite3_errcode(conn->handle) & 0xFF;
  st.busy_ = stmt == nullptr && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
  return st;
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      error_(std::move(other.error_)),
      fromReader_(std::exchange(other.fromReader_, false)),
      busy_(other.busy_) {}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  if (fromReader_) --tBorrowedReads;
}

void SqliteStatement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

void SqliteStatement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

SqliteStep SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return SqliteStep::Row;
  if (rc == SQLITE_DONE) return SqliteStep::Done;
  error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  busy_ = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
  return SqliteStep::Error;
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

SqliteWriteSession::SqliteWriteSession() : lock_(gShared.writeMutex) {
  tWriting = true;
  // Every time, not once a second as readers do: a stat costs microseconds, and a refresh
  // written in the second after a replace would go to the old, deleted file, answered 200.
  (void)followIfReplaced();
}

SqliteWriteSession::~SqliteWriteSession() {
  noteSqliteSideFiles();
  tWriting = false;
  if (!gShared.moved.exchange(false, std::memory_order_acq_rel)) return;
  // Outside the write lock, which the feed's listeners must never wait behind.
  lock_.unlock();
  // The rows the streams were sent are the old file's: their pages read the list again.
  noteChangesMaybeMissed();
}

bool SqliteWriteSession::followIfReplaced() {
  if (!sqliteFileMarkedReplaced() && sqliteFileStillOpen()) return false;
  followReplacedFile(*this);
  return true;
}

SqliteStatement SqliteWriteSession::prepare(const char* sql) {
  std::string error;
  if (gShared.writer == nullptr) return SqliteStatement(nullptr, "database is not open", false);
  sqlite3_stmt* stmt = cachedStatement(*gShared.writer, sql, error);
  return SqliteStatement(stmt, std::move(error), false);
}

StoreStatus SqliteWriteSession::exec(const char* sql) {
  if (gShared.writer == nullptr) return StoreStatus::failed("database is not open");
  char* message = nullptr;
  if (sqlite3_exec(gShared.writer->handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errmsg(gShared.writer->handle);
  sqlite3_free(message);
  return StoreStatus::failed(std::move(error));
}

bool SqliteWriteSession::inTransaction() const {
  return gShared.writer != nullptr && sqlite3_get_autocommit(gShared.writer->handle) == 0;
}
