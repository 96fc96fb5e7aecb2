// bench-sql DB SQL: runs SQL on the database file from outside the service (to fill tables
// or count rows) and prints each result row's first column; the engine's text on failure.
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB SQL\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    return 1;
  }
  sqlite3_busy_timeout(db, 10000);
  auto print = [](void*, int columns, char** values, char**) {
    if (columns > 0) std::printf("%s\n", values[0] != nullptr ? values[0] : "NULL");
    return 0;
  };
  char* error = nullptr;
  const int rc = sqlite3_exec(db, argv[2], print, nullptr, &error);
  if (rc != SQLITE_OK) std::fprintf(stderr, "%s\n", error != nullptr ? error : sqlite3_errstr(rc));
  sqlite3_free(error);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
