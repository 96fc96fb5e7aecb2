// PostgreSQL through libpq: the statements, their values and results, the settings every
// connection is opened with, and the blocking connection that start-up uses. Requests go
// through store/pg_link.h instead. Values go both ways in binary, so no real loses a digit
// and no text is cut at a NUL.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_options.h"
#include "store/status.h"

// A statement with the name it is prepared under on every connection. The query and its texts
// must live as long as the process (literals, or text made once at start): a connection
// knows what it has prepared by the query's address.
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

// Why a query failed: the database said no (a missing table, a broken constraint), it could
// not be reached or was busy (a lost connection, a server shutting down, a lock not granted),
// or it gave no answer within the call's deadline, or its caller cancelled the call; or a
// COMMIT sent went unanswered within its bound, so whether it was made is not known.
enum class PgFailure { None, Refused, Unavailable, TimedOut, Cancelled, Unknown };

// A query's result, owned. Empty (false) when the query failed; error() then holds the
// engine's primary message, or libpq's text when the connection failed.
class PgResult {
 public:
  PgResult(PGresult* result, std::string error, PgFailure failure = PgFailure::Refused)
      : result_(result), error_(std::move(error)),
        failure_(error_.empty() ? PgFailure::None : failure) {}
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  ~PgResult();

  explicit operator bool() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  PgFailure failure() const { return failure_; }
  const PGresult* get() const { return result_; }
  int rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

 private:
  PGresult* result_;
  std::string error_;
  PgFailure failure_;
};

// The result of a statement the server answered (or libpq's failure when result is null),
// taking ownership of result; the failure classed by the server's SQLSTATE.
PgResult pgResultOf(const PGconn* conn, PGresult* result);
// The result's failure as the store answers it; ok when the statement succeeded.
StoreStatus pgStatusOf(const PgResult& result);
// libpq's text for a connection that failed, on one line and masked.
std::string pgConnectionError(const PGconn* conn);

const PgOptions& pgOptions();

// The keywords and values every connection is opened with: the process's conninfo and,
// around it, our defaults (those before dbname the conninfo may override). Null-terminated.
struct PgConnectParams {
  std::vector<const char*> keys;
  std::vector<const char*> values;
};
PgConnectParams pgConnectParams();
// The session settings every connection runs first; kPgLockTimeout is the first one's.
inline constexpr const char* kPgSessionSettings[] = {"SET lock_timeout = '5s'",
                                                     "SET statement_timeout = '10s'"};
inline constexpr std::chrono::milliseconds kPgLockTimeout{5000};

// Checks that the database can be reached with conninfo (a postgres:// URI or key=value
// string, with libpq's own environment variables for what it leaves out) and keeps it, with
// options, for every connection. libpq's text on failure, with any password in it masked.
StoreStatus openPostgres(const std::string& conninfo, const PgOptions& options = {});

// Closes the start-up connection once start-up is done with it; a later session connects again.
void closePgStartupConnection();

// Holds the start-up connection, and the lock that serialises its users, for as long as it
// lives. It blocks its thread: nothing that serves requests uses it.
class PgWriteSession {
 public:
  PgWriteSession();
  PgWriteSession(const PgWriteSession&) = delete;
  PgWriteSession& operator=(const PgWriteSession&) = delete;

  // Connects when the write connection is missing or broken; libpq's text when it can't.
  StoreStatus connect();
  // True when the connection is gone; only connect() makes a new one.
  bool broken() const;
  PgResult run(const PgQuery& query, const PgParams& params = {});
  // Runs commands that return no rows (a script, BEGIN, SAVEPOINT); the engine's text on
  // failure.
  StoreStatus exec(const char* sql);

 private:
  std::string brokenError() const;

  std::unique_lock<std::mutex> lock_;
};

// message with every password of the conninfo in use replaced by "***": libpq repeats a URI
// it can't parse in its error, password included.
std::string pgMaskSecrets(std::string message);
// The same for a conninfo not yet in use.
std::string pgMaskSecrets(std::string message, std::string_view conninfo);
