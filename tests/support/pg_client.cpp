#include "tests/support/pg_client.h"

#include <libpq-fe.h>

#include <memory>

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The result of sql on a fresh connection, or libpq's text when either failed.
std::variant<Result, std::string> run(const std::string& conninfo, const std::string& sql) {
  Connection conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return trimmed(PQerrorMessage(conn.get()));
  Result result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return trimmed(PQerrorMessage(conn.get()));
  }
  return result;
}

}  // namespace

std::optional<std::string> pgExec(const std::string& conninfo, const std::string& sql) {
  auto result = run(conninfo, sql);
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

std::variant<SqlRows, std::string> pgQuery(const std::string& conninfo, const std::string& sql) {
  auto result = run(conninfo, sql);
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  const PGresult* res = std::get<Result>(result).get();
  SqlRows rows;
  for (int r = 0; r < PQntuples(res); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(res); ++c) {
      row.emplace_back(PQgetisnull(res, r, c) ? "NULL"
                                              : std::string(PQgetvalue(res, r, c),
                                                            static_cast<size_t>(PQgetlength(res, r, c))));
    }
  }
  return rows;
}
