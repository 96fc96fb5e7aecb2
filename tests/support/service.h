// Runs the real executable in a scratch working directory (with a copy of templates/) for
// end-to-end tests, and stops it with SIGKILL when the test is done. It listens where the
// kernel puts it (PORT=0, ADMIN_PORT=0) and its ports are read from its start lines: a port
// picked free beforehand could be taken by another process before ours bound it. On the
// PostgreSQL run (see usingPostgres) each service gets a database of its own on the run's
// cluster.
//
//   TestService svc;
//   ASSERT_TRUE(svc.start());
//   HttpReply r = httpGet(svc.port(), "/api/stocks");
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "tests/support/sql.h"

struct ServiceOptions {
  // PORT's value; nullopt: 0, a port the kernel picks. unsetPort leaves PORT out of the
  // environment.
  std::optional<std::string> port;
  bool unsetPort = false;
  bool copyTemplates = true;
  // Further variables set in the process's environment (ADMIN_PORT, ACCESS_LOG, ...). A
  // DATABASE_URL here is the test's own: the service then gets no database of ours.
  std::vector<std::pair<std::string, std::string>> environment;
  // A working directory several processes share (it is left in place), instead of a scratch
  // one of the process's own; templates/ is copied there when absent.
  std::optional<std::filesystem::path> workDir;
  // ADMIN_PORT set to 0, a port the kernel picks (TestService::adminPort).
  bool adminPort = false;
  // Started again, the process asks for the ports it had (a balancer in front names them)
  // instead of new ones; they may have been taken meanwhile, failing the start.
  bool samePortsOnRestart = false;
  // Standard error a FIFO that the test reads only when it calls log(), instead of a file:
  // left unread, it fills and blocks its writer, as a stalled journal would. See
  // closeLogReader().
  bool stderrPipe = false;
};

class TestService {
 public:
  explicit TestService(ServiceOptions options = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Starts the process and waits until it listens (waitStarted); false when it exited first
  // or the wait timed out (log() then tells why).
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Starts the process without waiting for it to listen.
  void launch();
  // After launch: waits for the start line this launch wrote, and takes the ports from it and
  // from the admin port's line. False when the process exited first or timeout passed.
  bool waitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The exit status once the process has ended by itself, nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void kill();
  // Sends a signal, leaving the process to end (or not) by itself.
  void signal(int sig);
  // Stops the process with SIGSTOP and waits until every thread of it has stopped (until
  // then one may still take a request); false when that took longer than timeout. resume()
  // sends SIGCONT.
  bool pause(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void resume();

  // Once started, the port its start line names; 0 before.
  int port() const { return port_; }
  // Once started with an admin port (ServiceOptions::adminPort, or ADMIN_PORT in the
  // environment), the one its line names; 0 otherwise.
  int adminPort() const { return admin_; }
  pid_t pid() const { return pid_; }
  // The process's working directory.
  const std::filesystem::path& dir() const { return work_; }
  // The SQLite file the process opens when it runs on SQLite.
  std::filesystem::path dbPath() const { return work_ / "stock.db"; }
  // The process's database, for seeding and inspecting it from outside: its PostgreSQL
  // database on the PostgreSQL run, its file otherwise.
  TestDb db() const { return {dbPath(), conninfo_}; }
  // Everything the process wrote to standard error so far; with stderrPipe, everything read
  // from the pipe so far, after reading what it holds now.
  std::string log() const;
  // With stderrPipe: closes the pipe's read end, so the process's writes there fail (EPIPE),
  // and opens a new one, which takes what the process writes from then on.
  void closeLogReader();
  void openLogReader();

 private:
  ServiceOptions options_;
  std::filesystem::path root_;
  std::filesystem::path work_;
  int port_ = 0;
  int admin_ = 0;
  pid_t pid_ = -1;
  // Where this launch's lines begin in log().
  std::size_t logStart_ = 0;
  // On the PostgreSQL run: the service's database and how to reach it.
  std::string database_;
  std::string conninfo_;
  // With stderrPipe: the FIFO's read end (-1 while closed), and what was read from it.
  int logReader_ = -1;
  mutable std::string piped_;
};

// True on the run that puts the services on PostgreSQL: CTest's postgres-labelled copies of
// the end-to-end tests set STOCK_TEST_PG_CLUSTER to the file describing the run's cluster.
bool usingPostgres();
// On the PostgreSQL run, a DATABASE_URL for database on the run's cluster (which need not
// exist); empty otherwise.
std::string runDatabaseUrl(const std::string& database);
// On the PostgreSQL run, makes database on the run's cluster, for services that share one,
// and answers its DATABASE_URL (a failure fails the test); empty on SQLite. Dropping closes
// its connections first; on SQLite it does nothing.
std::string createRunDatabase(const std::string& name);
void dropRunDatabase(const std::string& name);
// The text of the run's engine, where the two say a thing differently (SQL, an error text).
inline std::string perBackend(const std::string& sqlite, const std::string& postgres) {
  return usingPostgres() ? postgres : sqlite;
}

// A TCP port on loopback that nothing listens on right now, for the other servers tests run
// (PostgreSQL, HAProxy), which take no port of 0; another process may take it before they do.
int freePort();

// True once something accepts connections on 127.0.0.1:port.
bool canConnect(int port);
