#include "store/pg.h"

#include <endian.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

namespace {

struct PgConnection {
  PGconn* conn = nullptr;
  std::vector<const PgQuery*> prepared;

  ~PgConnection() { PQfinish(conn); }
  bool ok() const { return PQstatus(conn) == CONNECTION_OK; }
};

// Set once by openPostgres, before any other thread connects.
std::string gConninfo;
PgOptions gOptions;
std::mutex gWriteMutex;
std::unique_ptr<PgConnection> gWriter;

// libpq's texts run over lines ("...failed: Connection refused\n\tIs the server running...");
// a log line and an error reply are one line each.
std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The engine's primary message where the server sent one, libpq's own text otherwise (the
// connection lost, say).
std::string resultError(const PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
      return pgMaskSecrets(primary);
    }
    std::string text = oneLine(PQresultErrorMessage(result));
    if (!text.empty()) return pgMaskSecrets(std::move(text));
  }
  return pgConnectionError(conn);
}

// Failures that pass by themselves, by SQLSTATE: a connection lost or refused, a server
// shutting down or starting up, too many connections or out of resources, a lock not
// granted in time, a deadlock or serialisation conflict, a statement cancelled.
PgFailure failureOf(const char* sqlstate) {
  if (sqlstate == nullptr) return PgFailure::Unavailable;  // libpq's own: no server answer
  const std::string_view code(sqlstate);
  if (code.starts_with("08") || code.starts_with("53") || code == "57P01" ||
      code == "57P02" || code == "57P03" || code == "55P03" || code == "40001" ||
      code == "40P01" || code == "57014") {
    return PgFailure::Unavailable;
  }
  return PgFailure::Refused;
}

PgResult resultOf(const PgConnection& c, PGresult* result) { return pgResultOf(c.conn, result); }

std::unique_ptr<PgConnection> connectNow(std::string& error) {
  const PgConnectParams params = pgConnectParams();
  auto c = std::make_unique<PgConnection>();
  c->conn = PQconnectdbParams(params.keys.data(), params.values.data(), 1);
  if (!c->ok()) {
    error = pgConnectionError(c->conn);
    return nullptr;
  }
  // libpq prints the server's notices on standard error by default: a "relation already
  // exists, skipping" at every start, in the service's own log.
  PQsetNoticeProcessor(c->conn, [](void*, const char*) {}, nullptr);
  for (const char* setting : kPgSessionSettings) {
    PgResult set = resultOf(*c, PQexec(c->conn, setting));
    if (!set) {
      error = set.error();
      return nullptr;
    }
  }
  return c;
}

PgResult runOn(PgConnection& c, const PgQuery& query, const PgParams& params) {
  if (std::find(c.prepared.begin(), c.prepared.end(), &query) == c.prepared.end()) {
    PgResult prepared = resultOf(c, PQprepare(c.conn, query.name, query.sql, 0, nullptr));
    if (!prepared) return prepared;
    c.prepared.push_back(&query);
  }
  const std::vector<const char*> values = params.pointers();
  const std::vector<int> lengths = params.lengths();
  const std::vector<int> formats(values.size(), 1);
  return resultOf(c, PQexecPrepared(c.conn, query.name, params.count(), values.data(),
                                    lengths.data(), formats.data(), 1));
}

void appendBigEndian(std::string& out, std::uint64_t bits, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

std::string bigEndian(std::uint64_t bits, std::size_t bytes) {
  std::string out;
  appendBigEndian(out, bits, bytes);
  return out;
}

// Every text a password of conninfo may appear as in libpq's messages: as written in a URI
// (percent-encoded) and as libpq decoded it.
std::vector<std::string> passwordsOf(std::string_view conninfo) {
  std::vector<std::string> found;
  if (const auto scheme = conninfo.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = conninfo.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        found.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  // password=... in a key=value string or a URI's query, up to its end.
  for (std::size_t at = conninfo.find("password="); at != std::string_view::npos;
       at = conninfo.find("password=", at + 1)) {
    std::string_view value = conninfo.substr(at + 9);
    if (!value.empty() && value[0] == '\'') value = value.substr(1, value.find('\'', 1) - 1);
    found.emplace_back(value.substr(0, value.find_first_of(" &")));
  }
  char* parseError = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &parseError)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) found.emplace_back(o->val);
    }
    PQconninfoFree(options);
  }
  PQfreemem(parseError);
  std::erase_if(found, [](const std::string& p) { return p.empty(); });
  return found;
}

}  // namespace

void PgParams::text(std::string_view value) { values_.emplace_back(value); }

void PgParams::real(double value) {
  values_.push_back(bigEndian(std::bit_cast<std::uint64_t>(value), 8));
}

void PgParams::integer(std::int64_t value) {
  values_.push_back(bigEndian(static_cast<std::uint64_t>(value), 8));
}

void PgParams::beginArray(std::size_t size, unsigned elementType) {
  // The array's binary form: dimensions, a has-nulls flag, the element type, then for the one
  // dimension its length and lower bound, then each element as its length and bytes.
  std::string& out = values_.emplace_back();
  appendBigEndian(out, size == 0 ? 0 : 1, 4);
  appendBigEndian(out, 0, 4);
  appendBigEndian(out, elementType, 4);
  if (size == 0) return;
  appendBigEndian(out, size, 4);
  appendBigEndian(out, 1, 4);
}

void PgParams::element(std::string_view value) {
  appendBigEndian(values_.back(), value.size(), 4);
  values_.back().append(value);
}

void PgParams::element(double value) {
  appendBigEndian(values_.back(), 8, 4);
  appendBigEndian(values_.back(), std::bit_cast<std::uint64_t>(value), 8);
}

void PgParams::element(std::int64_t value) {
  appendBigEndian(values_.back(), 8, 4);
  appendBigEndian(values_.back(), static_cast<std::uint64_t>(value), 8);
}

std::vector<const char*> PgParams::pointers() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  for (const std::string& v : values_) out.push_back(v.data());
  return out;
}

std::vector<int> PgParams::lengths() const {
  std::vector<int> out;
  out.reserve(values_.size());
  for (const std::string& v : values_) out.push_back(static_cast<int>(v.size()));
  return out;
}

PgResult::PgResult(PgResult&& other) noexcept
    : result_(std::exchange(other.result_, nullptr)), error_(std::move(other.error_)),
      failure_(other.failure_) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
    error_ = std::move(other.error_);
    failure_ = other.failure_;
  }
  return *this;
}

PgResult::~PgResult() { PQclear(result_); }

PgResult pgResultOf(const PGconn* conn, PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  if (result != nullptr && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
    return PgResult(result, "");
  }
  std::string error = resultError(conn, result);
  const PgFailure failure =
      failureOf(result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr);
  PQclear(result);
  return PgResult(nullptr, std::move(error), failure);
}

std::string pgConnectionError(const PGconn* conn) {
  std::string text = oneLine(conn != nullptr ? PQerrorMessage(conn) : "out of memory");
  if (text.empty()) text = "connection to the database failed";
  return pgMaskSecrets(std::move(text));
}

const PgOptions& pgOptions() { return gOptions; }

PgConnectParams pgConnectParams() {
  // Keywords before dbname are defaults the conninfo may override; those after it are not.
  // A server that doesn't answer fails the connection within seconds, and one that stops
  // answering mid-query (a silent partition) is noticed by the kernel within seconds instead
  // of TCP's minutes of retransmission backoff.
  PgConnectParams p;
  p.keys = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
            "keepalives_count", "tcp_user_timeout", "fallback_application_name", "dbname",
            "client_encoding", nullptr};
  p.values = {"5", "1", "10", "2", "3", "3000", "stock-dashboard", gConninfo.c_str(), "UTF8",
              nullptr};
  return p;
}

StoreStatus pgStatusOf(const PgResult& result) {
  switch (result.failure()) {
    case PgFailure::None:
      return {};
    case PgFailure::Unavailable:
    case PgFailure::Cancelled:
      return StoreStatus::failed(result.error(), StoreFailure::Unavailable);
    case PgFailure::TimedOut:
      return StoreStatus::failed(result.error(), StoreFailure::TimedOut);
    case PgFailure::Unknown:
      return StoreStatus::failed(result.error(), StoreFailure::Unknown);
    case PgFailure::Refused:
      break;
  }
  return StoreStatus::failed(result.error(), StoreFailure::Refused);
}

StoreStatus openPostgres(const std::string& conninfo, const PgOptions& options) {
  std::lock_guard<std::mutex> lock(gWriteMutex);
  gConninfo = conninfo;
  gOptions = options;
  gWriter.reset();
  std::string error;
  gWriter = connectNow(error);
  if (gWriter == nullptr) return StoreStatus::failed(std::move(error), StoreFailure::Unavailable);
  // Text goes in and out as UTF-8; a database in another encoding would refuse or alter
  // names the SQLite file keeps.
  const char* encoding = PQparameterStatus(gWriter->conn, "server_encoding");
  if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
    return StoreStatus::failed(std::string("database encoding is ") +
                               (encoding != nullptr ? encoding : "unknown") + ", not UTF8");
  }
  return {};
}

void closePgStartupConnection() {
  std::lock_guard<std::mutex> lock(gWriteMutex);
  gWriter.reset();
}

PgWriteSession::PgWriteSession() : lock_(gWriteMutex) {}

StoreStatus PgWriteSession::connect() {
  if (gWriter != nullptr && gWriter->ok()) return {};
  std::string error;
  gWriter = connectNow(error);
  if (gWriter == nullptr) return StoreStatus::failed(std::move(error), StoreFailure::Unavailable);
  return {};
}

bool PgWriteSession::broken() const { return gWriter == nullptr || !gWriter->ok(); }

// Never connects by itself: a connection lost inside a transaction must fail the steps after
// it, not run them on a new connection outside the transaction.
std::string PgWriteSession::brokenError() const {
  return gWriter != nullptr ? pgConnectionError(gWriter->conn) : "no connection to the database";
}

PgResult PgWriteSession::run(const PgQuery& query, const PgParams& params) {
  if (broken()) return PgResult(nullptr, brokenError());
  return runOn(*gWriter, query, params);
}

StoreStatus PgWriteSession::exec(const char* sql) {
  if (broken()) return StoreStatus::failed(brokenError(), StoreFailure::Unavailable);
  return pgStatusOf(resultOf(*gWriter, PQexec(gWriter->conn, sql)));
}

std::string pgMaskSecrets(std::string message) {
  return pgMaskSecrets(std::move(message), gConninfo);
}

std::string pgMaskSecrets(std::string message, std::string_view conninfo) {
  for (const std::string& password : passwordsOf(conninfo)) {
    for (std::size_t at = message.find(password); at != std::string::npos;
         at = message.find(password, at + 3)) {
      message.replace(at, password.size(), "***");
    }
  }
  return message;
}
