// A few libpq calls for tests: running a script and reading rows on a PostgreSQL database
// from outside the service, each on a connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using SqlRows = std::vector<std::vector<std::string>>;

struct pg_conn;

// One connection kept across statements, for what must outlast one (a lock held from
// outside while the service works, say); closed on destruction.
class PgSession {
 public:
  explicit PgSession(const std::string& conninfo);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  // libpq's text when the connection or the script failed.
  [[nodiscard]] std::optional<std::string> exec(const std::string& sql);

 private:
  pg_conn* conn_;
};

// Runs a script (several statements allowed); libpq's text on failure.
[[nodiscard]] std::optional<std::string> pgExec(const std::string& conninfo, const std::string& sql);

// The rows of one query as texts, NULL as "NULL", with reals and booleans written as SQLite
// writes them ("412.0", "1.0e-07", "1"), so one check reads both backends alike; libpq's text
// on failure.
[[nodiscard]] std::variant<SqlRows, std::string> pgQuery(const std::string& conninfo,
                                                         const std::string& sql);
