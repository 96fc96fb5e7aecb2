/*
 * Runs SQL through libpq and gives back either an error text or the rows as strings. Cells are
 * written the way SQLite would print them, so that results from both databases can be compared as
 * text. The free functions open a connection for each call, while PgSession keeps one, so a
 * transaction or setting lasts from one exec to the next. Connection errors surface when SQL is
 * run.
 */
#include "tests/support/pg_client.h"

#include <libpq-fe.h>

#include <cstdio>
#include <memory>

namespace {

// The type oids of catalog/pg_type.h (a server header, not libpq's).
constexpr Oid kBoolOid = 16;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The result of sql on conn, or libpq's text when the connection or the script failed.
std::variant<Result, std::string> runOn(PGconn* conn, const std::string& sql) {
  if (PQstatus(conn) != CONNECTION_OK) return trimmed(PQerrorMessage(conn));
  Result result(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  // PQexec gives the result of the last statement it ran, and stops at the first that fails. An
  // empty script has a status of its own and so counts as failed here.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return trimmed(PQerrorMessage(conn));
  return result;
}

std::variant<Result, std::string> run(const std::string& conninfo, const std::string& sql) {
  Connection conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  // The result stays valid after the connection closes on return, because libpq keeps the two
  // apart.
  return runOn(conn.get(), sql);
}

// SQLite's text of a REAL (printf's "%!.15g"): 15 significant digits, and always a digit
// after the point, in the mantissa when there is an exponent.
std::string sqliteRealText(const std::string& text) {
  if (text == "Infinity") return "Inf";
  if (text == "-Infinity") return "-Inf";
  if (text == "NaN") return text;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", std::stod(text));
  std::string out = buffer;
  const auto exponent = out.find('e');
  const std::string mantissa = out.substr(0, exponent);
  // "10" becomes "10.0" and "1e+20" becomes "1.0e+20", while "0.5" stays. Without an exponent the
  // mantissa is the whole text.
  if (mantissa.find('.') == std::string::npos) out.insert(mantissa.size(), ".0");
  return out;
}

std::string cellText(const PGresult* res, int row, int column) {
  // A text cell holding the word NULL reads the same as a real null.
  if (PQgetisnull(res, row, column)) return "NULL";
  std::string text(PQgetvalue(res, row, column), static_cast<size_t>(PQgetlength(res, row, column)));
  switch (PQftype(res, column)) {
    // PostgreSQL sends booleans as "t" and "f", where SQLite has 1 and 0.
    case kBoolOid: return text == "t" ? "1" : "0";
    case kFloat4Oid:
    case kFloat8Oid: return sqliteRealText(text);
    default: return text;
  }
}

}  // namespace

PgSession::PgSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}

PgSession::~PgSession() { PQfinish(conn_); }

std::optional<std::string> PgSession::exec(const std::string& sql) {
  auto result = runOn(conn_, sql);
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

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
  // A statement that returns no rows, such as an INSERT, gives an empty list and no error.
  for (int r = 0; r < PQntuples(res); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(res); ++c) row.push_back(cellText(res, r, c));
  }
  return rows;
}
