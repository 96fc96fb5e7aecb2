// The schema script run at every start: creates the four tables, and the two indexes of the
// history lookups, when they are missing, and leaves existing ones untouched.
#pragma once

#include "store/sqlite_db.h"
#include "store/status.h"

extern const char* const kSqliteSchemaScript;

// Runs the schema script on the open database; the engine's text when a table cannot be
// created. An index that cannot be created is left out: it changes no answer.
StoreStatus createSqliteSchema();
// The same, on a session already held (the reopen hook's).
StoreStatus createSqliteSchema(SqliteWriteSession& session);
