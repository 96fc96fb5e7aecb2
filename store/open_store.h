// Opening the process's store from DATABASE_URL's text: the SQLite file ./stock.db when it is
// empty, PostgreSQL for a postgres:// or postgresql:// URI or a libpq key=value string. The
// schema is checked or created and the backend the named queries run on is chosen.
#pragma once

#include <string>

#include "store/pg_options.h"
#include "store/status.h"

// Opens the store url names. postgresOptions is asked only for a PostgreSQL url, after the
// url is found to name one (reading its settings may end the process). On SQLite the
// journal mode is logged unless it is WAL, and a file deleted or replaced while serving gets
// the schema again, with a log line. The failure's text is what start-up ends with; the url
// itself is never in it (it may hold the password).
StoreStatus openStore(const std::string& url, PgOptions (*postgresOptions)());
