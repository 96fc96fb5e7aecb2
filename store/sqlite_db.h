// The process's database handle: every thread that runs handlers reads through a connection
// of its own, and all writes share one connection under a lock, so readers run side by side
// and writers queue (in WAL mode, readers and the writer don't wait for each other either).
// Statements are prepared once per connection and reused. Which file is open, and whether it
// was replaced, is store/sqlite_file_watch.h's.
//
//   SqliteStatement st = SqliteStatement::forReading("SELECT name FROM stocks WHERE symbol = ?");
//   if (!st) return errorReply(st.error(), 500);
//   st.bind(1, symbol);
//   while (st.step() == SqliteStep::Row) { ... }
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/status.h"

struct sqlite3_stmt;

// How long a statement waits for another connection's lock before failing, unless the open
// says otherwise.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database file (creating it when absent) as the process database, in WAL journal
// mode where the file takes it, read-only where the process can't write it (see
// SqliteJournalMode::ReadOnly), its statements waiting busyTimeoutMs for a lock; later calls
// switch to another file (tests do). Returns the engine's text on failure. While serving, the
// file at path is looked at by every write session and at most once a second by reads:
// deleted or replaced, every connection moves to the file now there (created when absent).
StoreStatus openSqlite(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);

// The open database's journal mode: Mode is "wal", or the file's own mode ("delete") when
// it could not be switched, Refusal then holding the engine's text (a read-only file or
// folder: "attempt to write a readonly database").
struct SqliteJournalMode {
  std::string Mode;
  std::string Refusal;
  // Empty when the file is open for writing; else how it was opened read-only (a file or
  // folder the process may not write): "mode=ro", or "immutable" for a WAL file without a
  // -shm in a folder it can't write, when no log beside it holds commits.
  std::string ReadOnly;
};
SqliteJournalMode sqliteJournalMode();

class SqliteWriteSession;
// Runs on the write connection each time it has moved to a new file at the open path (the
// old one deleted or replaced), before the readers follow: start-up creates the schema here,
// since the schema script is built on this module and can't be called from it.
using SqliteReopenHook = void (*)(SqliteWriteSession& session);
void setSqliteReopenHook(SqliteReopenHook hook);

enum class SqliteStep { Row, Done, Error };

// A cached prepared statement, borrowed for one use: released, it is reset (ending its read
// transaction) and its bindings cleared. Empty when the connection or the statement could
// not be prepared; error() then says why. A thread moves to a new database file only while
// it holds none of its reading statements.
class SqliteStatement {
 public:
  // On the calling thread's reading connection.
  static SqliteStatement forReading(const char* sql);

  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  ~SqliteStatement();

  explicit operator bool() const { return stmt_ != nullptr; }
  // The engine's text for the failure to prepare, or for the last failed step.
  const std::string& error() const { return error_; }
  // True when the prepare or the last step failed because another connection held a lock
  // past the busy timeout (SQLITE_BUSY or SQLITE_LOCKED): a failure that passes by itself.
  bool busy() const { return busy_; }

  void bind(int index, std::string_view text);
  void bind(int index, double value);
  void bind(int index, std::int64_t value);

  SqliteStep step();
  // Ends the read early, as single-row lookups do once they have their row.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class SqliteWriteSession;
  SqliteStatement(sqlite3_stmt* stmt, std::string error, bool fromReader)
      : stmt_(stmt), error_(std::move(error)), fromReader_(fromReader) {}

  sqlite3_stmt* stmt_;
  std::string error_;
  bool fromReader_;
  bool busy_ = false;
};

// Holds the write connection, and the lock that serialises writers, for as long as it lives.
// Statements prepared from it must be released before it is. Taking one is also when the
// connections move to a replaced file: the path is looked at each time. A session during
// which they moved tells the change feed at its end (noteChangesMaybeMissed).
class SqliteWriteSession {
 public:
  SqliteWriteSession();
  ~SqliteWriteSession();
  SqliteWriteSession(const SqliteWriteSession&) = delete;
  SqliteWriteSession& operator=(const SqliteWriteSession&) = delete;

  SqliteStatement prepare(const char* sql);
  // Runs statements that return no rows (a script, BEGIN, COMMIT); the engine's text on failure.
  StoreStatus exec(const char* sql);
  // True while an explicit transaction is open; the engine may end one by itself after an
  // I/O error or a full disk.
  bool inTransaction() const;
  // True when the file at the path is not the one the writer had open (deleted, replaced):
  // the connections have then moved to the one there, or stay where they were when it can't
  // be opened. A refresh asks after its commit, which may have gone to the old file.
  bool followIfReplaced();

 private:
  std::unique_lock<std::mutex> lock_;
};
