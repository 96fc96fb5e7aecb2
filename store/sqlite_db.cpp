#include "store/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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

struct FileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The files the connections have open: the database and, once the engine has made them,
// its -wal and -shm.
struct OpenFiles {
  std::optional<FileId> Db;
  std::optional<FileId> Wal;
  std::optional<FileId> Shm;
};

std::mutex gOpenMutex;  // guards gPath, gFiles and gJournal; taken after gWriteMutex
std::string gPath;
OpenFiles gFiles;
SqliteJournalMode gJournal;
std::atomic<unsigned> gGeneration{0};
std::mutex gWriteMutex;
std::unique_ptr<Connection> gWriter;
std::atomic<SqliteReopenHook> gReopenHook{nullptr};

// The file check: when the next may run, and whether a reader found the file replaced (for
// the write session it takes to move the connections).
std::atomic<Clock::rep> gNextCheck{0};
std::atomic<bool> gReplaced{false};
constexpr Clock::duration kCheckInterval = std::chrono::seconds(1);

// Reading statements the calling thread holds now: its connection is not replaced under them.
thread_local int tBorrowedReads = 0;
// The calling thread holds the write lock: its reads don't wait for it, nor move files.
thread_local bool tWriting = false;

// Waits out another connection's lock for up to kBusyTimeoutMs, retrying every
// millisecond. The engine's own timeout backs off to 100 ms between tries. In the rollback
// journal mode (a file that would not take WAL) a refresh leaves readers only the few
// milliseconds of its inserts between two commits, the commit holding the file exclusively
// through every disk sync; on a slow disk readers backing off that far kept missing those
// gaps and waited a second or more, or failed.
int retryEveryMillisecond(void* arg, int attempts) {
  auto* conn = static_cast<Connection*>(arg);
  const auto now = Clock::now();
  if (attempts == 0) conn->busySince = now;
  if (now - conn->busySince >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

std::unique_ptr<Connection> openConnection(const std::string& path, int createFlag,
                                           std::string& error) {
  auto conn = std::make_unique<Connection>();
  // Each connection is used by one thread at a time (readers are per thread, the writer is
  // under gWriteMutex), so the engine's own per-connection mutex is not needed.
  const int rc = sqlite3_open_v2(path.c_str(), &conn->handle,
                                 SQLITE_OPEN_READWRITE | createFlag | SQLITE_OPEN_NOMUTEX, nullptr);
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

// Under gOpenMutex: notes the -wal and -shm beside the database once the engine has made
// them. It keeps them open as long as it has the database open, so they stay the same files.
void noteSideFilesLocked() {
  if (!gFiles.Wal) gFiles.Wal = fileIdOf(gPath + "-wal");
  if (!gFiles.Shm) gFiles.Shm = fileIdOf(gPath + "-shm");
}

// True while the file at the path is the one the connections have open.
bool stillTheOpenFile() {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  if (fileIdOf(gPath) != gFiles.Db) return false;
  noteSideFilesLocked();
  return true;
}

// Notes the -wal and -shm, which the engine makes at the file's first write or read: after
// each write session until both are known. Only while the database is still the one open,
// so that a -wal put there with a replacement is not taken for the old file's.
void noteSideFiles() {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  if (gFiles.Wal && gFiles.Shm) return;
  if (fileIdOf(gPath) == gFiles.Db) noteSideFilesLocked();
}

// The look at the path, no more than once a second, by whichever caller comes first (the
// others read an atomic): true when the file there is not the one open, and this caller is
// to move the connections.
bool fileCheckFindsReplaced() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep next = gNextCheck.load(std::memory_order_relaxed);
  if (now < next) return false;
  const Clock::rep after = now + kCheckInterval.count();
  if (!gNextCheck.compare_exchange_strong(next, after, std::memory_order_relaxed)) return false;
  return !stillTheOpenFile();
}

// Moves the connections from a reading thread: through a write session, which does it.
void followFromReader() {
  gReplaced.store(true, std::memory_order_release);
  SqliteWriteSession follow;
}

struct OpenedWriter {
  std::unique_ptr<Connection> Writer;
  FileId Db;
  SqliteJournalMode Journal;
};

// A write connection on path (created when absent), in WAL mode where the file takes it.
std::optional<OpenedWriter> openWriter(const std::string& path, std::string& error) {
  auto writer = openConnection(path, SQLITE_OPEN_CREATE, error);
  if (writer == nullptr) return std::nullopt;
  SqliteJournalMode journal = switchToWAL(writer->handle);
  const std::optional<FileId> db = fileIdOf(path);
  if (!db || hasMoved(*writer)) {
    error = "database file " + path + " changed while opening";
    return std::nullopt;
  }
  return OpenedWriter{std::move(writer), *db, std::move(journal)};
}

// Under gWriteMutex, once gWriter is on path: records the file it has open and moves the
// readers, each at its next statement.
void recordOpenFile(const std::string& path, FileId db, SqliteJournalMode journal) {
  {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    gPath = path;
    gFiles = OpenFiles{db, std::nullopt, std::nullopt};
    gJournal = std::move(journal);
    noteSideFilesLocked();
  }
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Deletes path when it is still the file recorded.
void removeIfSame(const std::string& path, const std::optional<FileId>& recorded) {
  if (recorded && fileIdOf(path) == recorded) ::unlink(path.c_str());
}

// Under gWriteMutex: moves every connection to the file now at the path. Left open when the
// new file can't be opened (a folder gone read-only): the old one goes on serving, and the
// next check tries again.
void followReplacedFile(SqliteWriteSession& session) {
  gReplaced.store(false, std::memory_order_release);
  std::string path;
  OpenFiles old;
  {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    if (fileIdOf(gPath) == gFiles.Db) return;  // another caller has moved them already
    path = gPath;
    old = gFiles;
  }
  // The old file's -wal and -shm, left at the path when only the database file was replaced,
  // would be taken for the new file's: its log of the old file's pages read as the new
  // file's content, and its shared index reset under the old connections still reading.
  removeIfSame(path + "-wal", old.Wal);
  removeIfSame(path + "-shm", old.Shm);
  std::string error;
  std::optional<OpenedWriter> opened = openWriter(path, error);
  if (!opened) return;
  // The old writer closes here. Its file having moved, the engine neither checkpoints it nor
  // deletes the -wal and -shm by name, which are the new file's by now.
  gWriter = std::move(opened->Writer);
  // The schema before the file is recorded: a reader opening its first connection meanwhile
  // finds the file not yet the open one, and waits for the move to end.
  if (SqliteReopenHook hook = gReopenHook.load()) hook(session);
  recordOpenFile(path, opened->Db, std::move(opened->Journal));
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
    std::string path;
    {
      std::lock_guard<std::mutex> lock(gOpenMutex);
      path = gPath;
    }
    auto conn = openConnection(path, 0, error);
    if (conn != nullptr && !hasMoved(*conn) && stillTheOpenFile()) return conn;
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
  if (!tWriting && fileCheckFindsReplaced()) followFromReader();
  const unsigned generation = gGeneration.load(std::memory_order_acquire);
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

StoreStatus openSqlite(const std::string& path) {
  // Off by default: the allocation counters take a global mutex on every malloc, which
  // readers on all cores would fight over.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::lock_guard<std::mutex> write(gWriteMutex);
  std::string error;
  std::optional<OpenedWriter> opened = openWriter(path, error);
  if (!opened) return StoreStatus::failed(std::move(error));
  gWriter = std::move(opened->Writer);
  recordOpenFile(path, opened->Db, std::move(opened->Journal));
  gReplaced.store(false, std::memory_order_release);
  return {};
}

SqliteJournalMode sqliteJournalMode() {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  return gJournal;
}

void setSqliteReopenHook(SqliteReopenHook hook) { gReopenHook.store(hook); }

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

SqliteWriteSession::SqliteWriteSession() : lock_(gWriteMutex) {
  tWriting = true;
  if (gReplaced.load(std::memory_order_acquire) || fileCheckFindsReplaced()) {
    followReplacedFile(*this);
  }
}

SqliteWriteSession::~SqliteWriteSession() {
  noteSideFiles();
  tWriting = false;
}

SqliteStatement SqliteWriteSession::prepare(const char* sql) {
  std::string error;
  if (gWriter == nullptr) return SqliteStatement(nullptr, "database is not open", false);
  sqlite3_stmt* stmt = cachedStatement(*gWriter, sql, error);
  return SqliteStatement(stmt, std::move(error), false);
}

StoreStatus SqliteWriteSession::exec(const char* sql) {
  if (gWriter == nullptr) return StoreStatus::failed("database is not open");
  char* message = nullptr;
  if (sqlite3_exec(gWriter->handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errmsg(gWriter->handle);
  sqlite3_free(message);
  return StoreStatus::failed(std::move(error));
}

bool SqliteWriteSession::inTransaction() const {
  return gWriter != nullptr && sqlite3_get_autocommit(gWriter->handle) == 0;
}
