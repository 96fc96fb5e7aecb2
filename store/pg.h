// The process's PostgreSQL connections, through libpq: one per thread that reads and one for
// writes under a lock, as on SQLite. Statements are prepared once per connection; values go
// both ways in binary, so no real loses a digit and no text is cut at a NUL.
//
//   PgParams params;
//   params.text(symbol);
//   PgResult rows = pgRead(kFindStock, params);
//   if (!rows) return rows.error();
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A statement with the name it is prepared under on every connection. Both must be string
// literals: a connection knows what it has prepared by the query's address.
struct PgQuery {
  const char* name;
  const char* sql;
};

// Values for $1, $2, ... in order, each in PostgreSQL's binary form.
class PgParams {
 public:
  void text(std::string_view value);
  void real(double value);
  void integer(std::int64_t value);
  // One-dimensional arrays (text[], float8[], int8[]) of the member of each row.
  template <class R, class T>
  void array(std::span<const R> rows, T R::*member) {
    beginArray(rows.size(), elementType(T{}));
    for (const R& row : rows) element(row.*member);
  }

  int count() const { return static_cast<int>(values_.size()); }
  // Pointers into the values: valid until the next value is added.
  std::vector<const char*> pointers() const;
  std::vector<int> lengths() const;

 private:
  static unsigned elementType(const std::string&) { return 25; }  // text
  static unsigned elementType(double) { return 701; }             // float8
  static unsigned elementType(std::int64_t) { return 20; }        // int8
  void beginArray(std::size_t size, unsigned elementType);
  void element(std::string_view value);
  void element(double value);
  void element(std::int64_t value);

  std::vector<std::string> values_;
};

// A query's result, owned. Empty (false) when the query failed; error() then holds the
// engine's primary message, or libpq's text when the connection failed.
class PgResult {
 public:
  PgResult(PGresult* result, std::string error) : result_(result), error_(std::move(error)) {}
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&&) = delete;
  ~PgResult();

  explicit operator bool() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const PGresult* get() const { return result_; }
  int rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

 private:
  PGresult* result_;
  std::string error_;
};

// Checks that the database can be reached with conninfo (a postgres:// URI or key=value
// string, with libpq's own environment variables for what it leaves out) and keeps it for
// every connection. libpq's text on failure, with any password in it masked.
[[nodiscard]] std::optional<std::string> openPostgres(const std::string& conninfo);

// Runs query on the calling thread's reading connection, connecting first when it has none
// or the one it had broke. A read that finds its connection broken (the server restarted,
// a standby promoted) is tried once more on a new one: reads change nothing.
PgResult pgRead(const PgQuery& query, const PgParams& params = {});

// Holds the write connection, and the lock that serialises writers, for as long as it lives.
class PgWriteSession {
 public:
  PgWriteSession();
  PgWriteSession(const PgWriteSession&) = delete;
  PgWriteSession& operator=(const PgWriteSession&) = delete;

  // Connects when the write connection is missing or broken; libpq's text when it can't.
  [[nodiscard]] std::optional<std::string> connect();
  // True when the connection is gone; only connect() makes a new one.
  bool broken() const;
  PgResult run(const PgQuery& query, const PgParams& params = {});
  // Runs commands that return no rows (a script, BEGIN, SAVEPOINT); the engine's text on
  // failure.
  [[nodiscard]] std::optional<std::string> exec(const char* sql);

 private:
  std::string brokenError() const;

  std::unique_lock<std::mutex> lock_;
};

// message with every password of the conninfo in use replaced by "***": libpq repeats a URI
// it can't parse in its error, password included.
std::string maskSecrets(std::string message);
// The same for a conninfo not yet in use.
std::string maskSecrets(std::string message, std::string_view conninfo);
