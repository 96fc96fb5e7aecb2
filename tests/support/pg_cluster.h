// A throwaway PostgreSQL 15 cluster for tests (Debian's postgresql-15): its own data folder,
// socket and port in a fresh folder under /tmp, so a cluster the machine already runs is
// never touched. As root the server runs as the postgres user (initdb refuses root).
//
//   auto made = createPgCluster({});
//   PgClusterGuard guard(std::get<PgCluster>(made));    // stopped and removed however we leave
//   ASSERT_EQ(startPgCluster(guard.cluster()), std::nullopt);
//   ASSERT_EQ(createPgDatabase(guard.cluster(), "t1"), std::nullopt);
//   std::string url = pgConninfo(guard.cluster(), "t1");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct PgClusterOptions {
  // Off by default: a test's data need not survive the machine, and the suite runs faster.
  bool fsync = false;
  // Also listen on 127.0.0.1 at the cluster's port, where logins need a password (scram);
  // the unix socket trusts every local user.
  bool tcp = false;
  // Further postgresql.conf lines, written after ours.
  std::vector<std::string> settings;
};

struct PgCluster {
  std::filesystem::path root;  // holds data/, the socket and the logs; removed at the end
  std::filesystem::path data;
  int port = 0;
  bool tcp = false;
  // The superuser's name and the OS user the server runs as.
  std::string superuser = "postgres";
  std::string osUser;  // empty: the current user
};

// The cluster, initialised and configured but not started, or why it could not be made (the
// folder is then gone again).
[[nodiscard]] std::variant<PgCluster, std::string> createPgCluster(const PgClusterOptions& options);
// A hot standby of primary (pg_basebackup -R over the primary's socket) in a folder of its
// own, not started; options as for createPgCluster. The primary must be running.
[[nodiscard]] std::variant<PgCluster, std::string> createPgStandby(const PgCluster& primary,
                                                                   const PgClusterOptions& options);

// Each answers nullopt on success, otherwise the tool's output.
[[nodiscard]] std::optional<std::string> startPgCluster(const PgCluster& cluster);
enum class PgStopMode { Fast, Immediate };
[[nodiscard]] std::optional<std::string> stopPgCluster(const PgCluster& cluster, PgStopMode mode);
[[nodiscard]] std::optional<std::string> promotePgCluster(const PgCluster& cluster);
// SIGKILL to the postmaster, then waits (up to 10 s) until its backends have gone too, so a
// start can follow at once.
[[nodiscard]] std::optional<std::string> killPgPostmaster(const PgCluster& cluster);
// Stops the server at once if it runs and removes the folder.
void removePgCluster(const PgCluster& cluster);

// libpq key=value strings for database: over the unix socket as the superuser, or over TCP on
// 127.0.0.1 as user with password (the cluster needs tcp).
std::string pgConninfo(const PgCluster& cluster, const std::string& database);
std::string pgTcpConninfo(const PgCluster& cluster, const std::string& database,
                          const std::string& user, const std::string& password);
// The server's log so far, for a failing test's message.
std::string pgServerLog(const PgCluster& cluster);

struct PgDatabaseOptions {
  std::string owner;  // empty: the superuser
  // An ICU locale ("en-US") for the database's default collation instead of the cluster's C:
  // then text compares and folds case by language rules unless a query says otherwise.
  std::string icuLocale;
};
// An empty UTF-8 database (from template0); dropping one closes its connections first.
[[nodiscard]] std::optional<std::string> createPgDatabase(const PgCluster& cluster,
                                                          const std::string& name,
                                                          const PgDatabaseOptions& options = {});
[[nodiscard]] std::optional<std::string> dropPgDatabase(const PgCluster& cluster,
                                                        const std::string& name);
// A login role that authenticates with password (stored as scram-sha-256).
[[nodiscard]] std::optional<std::string> addPgPasswordUser(const PgCluster& cluster,
                                                           const std::string& user,
                                                           const std::string& password);

// The cluster as key=value lines in a file, for processes other than the one that made it
// (the CTest fixture's start writes it, the tests and the fixture's stop read it). Writing
// answers why it failed; reading answers nullopt when the file is absent or incomplete.
[[nodiscard]] std::optional<std::string> writePgClusterFile(const std::filesystem::path& file,
                                                            const PgCluster& cluster);
std::optional<PgCluster> readPgClusterFile(const std::filesystem::path& file);

// Removes its cluster when it goes out of scope, however the test ends.
class PgClusterGuard {
 public:
  explicit PgClusterGuard(PgCluster cluster) : cluster_(std::move(cluster)) {}
  ~PgClusterGuard() { removePgCluster(cluster_); }
  PgClusterGuard(const PgClusterGuard&) = delete;
  PgClusterGuard& operator=(const PgClusterGuard&) = delete;
  const PgCluster& cluster() const { return cluster_; }

 private:
  PgCluster cluster_;
};
