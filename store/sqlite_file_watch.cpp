/*
 * Tells a database file from its replacement by device and inode, not by name. The ids taken when
 * the writer opens are kept in one shared record, and later calls look at the path again and
 * compare. A caller told of a replacement needs the old record to delete leftover side files, so
 * that must happen before watchSqliteFile overwrites it.
 */
#include "store/sqlite_file_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
// In the clock's own ticks, so its count adds directly to nextCheck.
constexpr Clock::duration kCheckInterval = std::chrono::seconds(1);

// Everything the watch shares between threads. The mutex guards files and journal; the
// atomics are read without it.
struct Watch {
  std::mutex mutex;
  SqliteOpenFiles files;
  SqliteJournalMode journal;
  // When the next look at the path may run.
  std::atomic<Clock::rep> nextCheck{0};
  // A reader found the file replaced, for the write session it takes to move the connections.
  std::atomic<bool> replaced{false};
};
Watch gWatch;

// Under the watch's mutex.
void noteSideFilesLocked() {
  SqliteOpenFiles& f = gWatch.files;
  // The first id found is kept; a file not there yet stays nullopt and is looked for again at the
  // next call.
  if (!f.Wal) f.Wal = sqliteFileIdOf(f.Path + "-wal");
  if (!f.Shm) f.Shm = sqliteFileIdOf(f.Path + "-shm");
}

// Deletes path when it is still the file recorded.
void removeIfSame(const std::string& path, const std::optional<SqliteFileId>& recorded) {
  // A side file never recorded is left alone.
  if (recorded && sqliteFileIdOf(path) == recorded) ::unlink(path.c_str());
}

}  // namespace

std::optional<SqliteFileId> sqliteFileIdOf(const std::string& path) {
  struct stat st {};
  // Any failure of stat, not only a missing file, gives nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SqliteFileId{st.st_dev, st.st_ino};
}

void watchSqliteFile(const std::string& path, SqliteFileId db, SqliteJournalMode journal) {
  std::lock_guard<std::mutex> lock(gWatch.mutex);
  gWatch.files = SqliteOpenFiles{path, db, std::nullopt, std::nullopt};
  gWatch.journal = std::move(journal);
  noteSideFilesLocked();
}

std::string watchedSqlitePath() {
  std::lock_guard<std::mutex> lock(gWatch.mutex);
  return gWatch.files.Path;
}

SqliteJournalMode watchedSqliteJournal() {
  std::lock_guard<std::mutex> lock(gWatch.mutex);
  return gWatch.journal;
}

bool sqliteFileStillOpen() {
  std::lock_guard<std::mutex> lock(gWatch.mutex);
  // A deleted file gives nullopt, which differs from the recorded id and so counts as replaced.
  // Before the first open both sides are nullopt and compare equal.
  if (sqliteFileIdOf(gWatch.files.Path) != gWatch.files.Db) return false;
  noteSideFilesLocked();
  return true;
}

void noteSqliteSideFiles() {
  std::lock_guard<std::mutex> lock(gWatch.mutex);
  if (gWatch.files.Wal && gWatch.files.Shm) return;
  if (sqliteFileIdOf(gWatch.files.Path) == gWatch.files.Db) noteSideFilesLocked();
}

bool sqliteFileCheckFindsReplaced() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep next = gWatch.nextCheck.load(std::memory_order_relaxed);
  if (now < next) return false;
  const Clock::rep after = now + kCheckInterval.count();
  // Threads that read the same due time race here and one wins: with next at 4.8 s and now at 5.0
  // s, it stores 6.0 s and the others return false.
  if (!gWatch.nextCheck.compare_exchange_strong(next, after, std::memory_order_relaxed)) {
    return false;
  }
  return !sqliteFileStillOpen();
}

void markSqliteFileReplaced() { gWatch.replaced.store(true, std::memory_order_release); }
bool sqliteFileMarkedReplaced() { return gWatch.replaced.load(std::memory_order_acquire); }
void clearSqliteFileReplaced() { gWatch.replaced.store(false, std::memory_order_release); }

std::optional<SqliteOpenFiles> replacedSqliteFiles() {
  std::lock_guard<std::mutex> lock(gWatch.mutex);
  if (sqliteFileIdOf(gWatch.files.Path) == gWatch.files.Db) return std::nullopt;
  return gWatch.files;
}

void removeSqliteSideFiles(const SqliteOpenFiles& old) {
  removeIfSame(old.Path + "-wal", old.Wal);
  removeIfSame(old.Path + "-shm", old.Shm);
}
