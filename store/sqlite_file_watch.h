// Which file the SQLite connections have open, and whether the file at its path is still that
// one: a database deleted or replaced while serving (restored from a copy, say) is noticed by
// the next write session, or by reads within a second, and store/sqlite_db.cpp moves the
// connections to the file now there.
//
// The watch's lock is taken only inside these functions, and none of them takes another or
// calls out while holding it: callers may hold their own (the write lock) around any of them,
// and no order between the two can be broken.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "store/sqlite_db.h"

struct SqliteFileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const SqliteFileId&) const = default;
};
std::optional<SqliteFileId> sqliteFileIdOf(const std::string& path);

// The files the connections have open: the database and, once the engine has made them, its
// -wal and -shm.
struct SqliteOpenFiles {
  std::string Path;
  std::optional<SqliteFileId> Db;
  std::optional<SqliteFileId> Wal;
  std::optional<SqliteFileId> Shm;
};

// Records the file the write connection has just opened at path, in the journal mode it took.
void watchSqliteFile(const std::string& path, SqliteFileId db, SqliteJournalMode journal);
std::string watchedSqlitePath();
SqliteJournalMode watchedSqliteJournal();

// True while the file at the path is the one the connections have open.
bool sqliteFileStillOpen();
// Notes the -wal and -shm, which the engine makes at the file's first write or read: after
// each write session until both are known. Only while the database is still the one open, so
// that a -wal put there with a replacement is not taken for the old file's.
void noteSqliteSideFiles();

// The look at the path, no more than once a second, by whichever caller comes first (the
// others read an atomic): true when the file there is not the one open, and this caller is to
// move the connections.
bool sqliteFileCheckFindsReplaced();
// A reader that found the file replaced leaves the move to the next write session.
void markSqliteFileReplaced();
bool sqliteFileMarkedReplaced();
void clearSqliteFileReplaced();

// What was open when the file at the path is no longer it; nullopt when it still is (another
// caller has moved the connections already).
std::optional<SqliteOpenFiles> replacedSqliteFiles();
// Deletes the old file's -wal and -shm where they are still at the path: left there when only
// the database file was replaced, they would be taken for the new file's (its log of the old
// file's pages read as the new file's content, its shared index reset under the old
// connections still reading).
void removeSqliteSideFiles(const SqliteOpenFiles& old);
