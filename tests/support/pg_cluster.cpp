/*
 * Makes, runs and removes private PostgreSQL servers by running the server's own tools in child
 * processes and by sending SQL through pgExec. A cluster is a plain value and no handle to the
 * running server is kept, so later calls find it again through its data folder, its postmaster.pid
 * or its socket. Creation goes from makeRoot to initdb or pg_basebackup and then to configure, and
 * a failed step removes the folder. SQL calls need a started server.
 */
#include "tests/support/pg_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/pg_client.h"
#include "tests/support/service.h"

namespace fs = std::filesystem;

namespace {

// An absolute path, because Debian doesn't put initdb and pg_ctl on PATH.
constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// A missing or unreadable file gives an empty string, not an error; running() and childrenOf()
// rely on that for processes that end while they are being looked at.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs one of PostgreSQL's tools as the cluster's OS user, in the cluster's folder (the
// postgres user may not enter the caller's directory); its output when it did not exit 0.
std::optional<std::string> runTool(const PgCluster& cluster, const std::string& tool,
                                   const std::vector<std::string>& args) {
  // As root, initdb becomes "runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D ..."; the
  // -- keeps runuser from reading the tool's options as its own.
  std::vector<std::string> argv;
  if (!cluster.osUser.empty()) argv = {"runuser", "-u", cluster.osUser, "--"};
  argv.push_back(std::string(kBinDir) + "/" + tool);
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path output = cluster.root / "tool.out";

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A file, not a pipe: a server the tool starts must not hold our end open.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // A tool that reads stdin gets end of file instead of waiting for the terminal.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. The parent sees 126 or 127 as an ordinary failed exit.
    if (::chdir(cluster.root.c_str()) != 0) ::_exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return tool + ": could not be run";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  // This is the raw wait status, not the exit code: exit 1 shows as 256, death by SIGKILL as 9.
  return tool + " failed (status " + std::to_string(status) + "): " + readFile(output);
}

// A fresh folder under /tmp (not $TMPDIR: a socket's path must stay under ~100 bytes) that
// the server's OS user owns.
std::variant<PgCluster, std::string> makeRoot(const PgClusterOptions& options) {
  // mkdtemp replaces the six X's in place, so pattern afterwards holds the folder's real name. The
  // folder gets mode 0700.
  std::string pattern = "/tmp/pgc-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp: " + std::string(std::strerror(errno));
  PgCluster cluster;
  cluster.root = pattern;
  cluster.data = cluster.root / "data";
  // The port also names the socket file in root, so it is needed even without TCP.
  cluster.port = freePort();
  cluster.tcp = options.tcp;
  // initdb creates data/ as postgres, so that user must own the 0700 folder before any tool runs.
  // In the other case osUser stays empty and runTool leaves out runuser.
  if (::geteuid() == 0) {
    cluster.osUser = "postgres";
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(cluster.root.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      fs::remove_all(cluster.root);
      return "running as root, but there is no postgres user to run the server as";
    }
  }
  return cluster;
}

// Appended to postgresql.conf, where a later line wins over an earlier one (a standby's copy
// of its primary's settings, say).
std::optional<std::string> configure(const PgCluster& cluster, const PgClusterOptions& options) {
  // Runs after the data folder exists and before the first start, since port and max_connections
  // are read only when the server starts.
  std::ofstream conf(cluster.data / "postgresql.conf", std::ios::app);
  // An empty listen_addresses turns TCP off and leaves just the socket in root.
  conf << "\n# throwaway test cluster\n"
       << "port = " << cluster.port << "\n"
       << "unix_socket_directories = '" << cluster.root.string() << "'\n"
       << "listen_addresses = '" << (options.tcp ? "127.0.0.1" : "") << "'\n"
       << "fsync = " << (options.fsync ? "on" : "off") << "\n"
       // Every service opens one connection per handler thread and one for its writer, and
       // ctest -j runs many services at once.
       << "max_connections = 1000\n";
  // Written last, so a caller's "max_connections = 20" replaces the 1000 above.
  for (const auto& line : options.settings) conf << line << "\n";
  // Closing flushes the buffer, so a full disk shows in the stream's state only after this.
  conf.close();
  if (!conf) return "could not write " + (cluster.data / "postgresql.conf").string();
  return std::nullopt;
}

// a"b becomes "a""b". The quotes also keep capitals, which the server would otherwise fold to
// lower case.
std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// it's becomes 'it''s'. Backslashes stay as they are, which fits the server's default of
// standard_conforming_strings = on.
std::string quoteLiteral(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// A conninfo value: quoted, with ' and \ escaped by a backslash.
std::string quoteValue(const std::string& text) {
  // a'b\c becomes 'a\'b\\c'. The outer quotes let a value be empty or hold spaces.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Uses the postgres database, which initdb creates, because a session can't drop the database it
// is connected to.
std::optional<std::string> adminExec(const PgCluster& cluster, const std::string& sql) {
  return pgExec(pgConninfo(cluster, "postgres"), sql);
}

// The pid is the file's first line. The file can outlive a killed server, so callers also ask
// running(). Zero and negative numbers are refused because kill() would take them for process
// groups.
std::optional<pid_t> postmasterPid(const PgCluster& cluster) {
  std::ifstream in(cluster.data / "postmaster.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Alive and not a zombie (a container's init may never reap the orphaned postmaster).
bool running(pid_t pid) {
  // The text reads "42 (postgres) S 1 ...", and the name may itself hold spaces or parentheses, so
  // the state is found two characters after the last ')'. A vanished process gives empty text and
  // thus false.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Works only while the parent lives, since orphans are handed to another parent.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    // The process ended after the folder was listed.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

}  // namespace

std::variant<PgCluster, std::string> createPgCluster(const PgClusterOptions& options) {
  auto made = makeRoot(options);
  if (auto* error = std::get_if<std::string>(&made)) return *error;
  PgCluster cluster = std::get<PgCluster>(made);
  // No superuser password is set, so a scram login over TCP needs a role from addPgPasswordUser().
  // The C locale keeps sorting independent of the machine's settings.
  std::vector<std::string> args = {"-D", cluster.data.string(), "--username=postgres",
                                   "--auth-local=trust", "--auth-host=scram-sha-256",
                                   "--locale=C", "--encoding=UTF8", "--no-instructions"};
  // Covers initdb's own writes only; configure() sets fsync for the running server.
  if (!options.fsync) args.push_back("--no-sync");
  auto error = runTool(cluster, "initdb", args);
  if (!error) error = configure(cluster, options);
  if (error) {
    fs::remove_all(cluster.root);
    return *error;
  }
  return cluster;
}

std::variant<PgCluster, std::string> createPgStandby(const PgCluster& primary,
                                                     const PgClusterOptions& options) {
  auto made = makeRoot(options);
  if (auto* error = std::get_if<std::string>(&made)) return *error;
  PgCluster standby = std::get<PgCluster>(made);
  // -X stream sends the WAL written during the copy along with it, so the copy can reach a
  // consistent state; -R writes the standby signal and the primary's connection settings; -c fast
  // asks for an immediate checkpoint instead of a spread one.
  auto error = runTool(standby, "pg_basebackup",
                       {"-D", standby.data.string(), "-R", "-X", "stream", "-c", "fast", "-h",
                        primary.root.string(), "-p", std::to_string(primary.port), "-U",
                        primary.superuser});
  // The primary's postgresql.conf came with the copy, so its extra settings still apply unless a
  // line added here overrides them.
  if (!error) error = configure(standby, options);
  if (error) {
    fs::remove_all(standby.root);
    return *error;
  }
  return standby;
}

// -w returns once the server is ready or 60 seconds have passed, so SQL can follow a success
// directly.
std::optional<std::string> startPgCluster(const PgCluster& cluster) {
  return runTool(cluster, "pg_ctl",
                 {"start", "-w", "-t", "60", "-D", cluster.data.string(), "-l",
                  (cluster.root / "server.log").string()});
}

// Fast rolls back open transactions and writes a shutdown checkpoint; immediate skips both, and
// the next start goes through crash recovery.
std::optional<std::string> stopPgCluster(const PgCluster& cluster, PgStopMode mode) {
  return runTool(cluster, "pg_ctl",
                 {"stop", "-w", "-t", "60", "-D", cluster.data.string(), "-m",
                  mode == PgStopMode::Fast ? "fast" : "immediate"});
}

std::optional<std::string> promotePgCluster(const PgCluster& cluster) {
  return runTool(cluster, "pg_ctl", {"promote", "-w", "-t", "60", "-D", cluster.data.string()});
}

std::optional<std::string> killPgPostmaster(const PgCluster& cluster) {
  const auto pid = postmasterPid(cluster);
  if (!pid || !running(*pid)) return "no postmaster runs for " + cluster.data.string();
  // Listed before the kill, because afterwards the backends no longer have this parent.
  std::vector<pid_t> processes = childrenOf(*pid);
  processes.push_back(*pid);
  ::kill(*pid, SIGKILL);
  // The backends notice their postmaster's death on their own; until they are gone they keep
  // the shared memory a new postmaster refuses to start beside, and until the postmaster is
  // reaped (not just a zombie) a new one takes its pid file for a live server's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One deadline covers the whole list. Signal 0 sends nothing and succeeds for zombies too, which
  // is why running() would end this wait too early.
  for (pid_t p : processes) {
    while (::kill(p, 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return "process " + std::to_string(p) + " outlived its postmaster";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return std::nullopt;
}

void removePgCluster(const PgCluster& cluster) {
  // With an empty root, postmasterPid() would look in the current directory.
  if (cluster.root.empty()) return;
  if (const auto pid = postmasterPid(cluster); pid && running(*pid)) {
    (void)stopPgCluster(cluster, PgStopMode::Immediate);
  }
  // With ec, a failed removal is not thrown; PgClusterGuard calls this from its destructor, where
  // an exception would end the program.
  std::error_code ec;
  fs::remove_all(cluster.root, ec);
}

// libpq takes a host that starts with a slash for a socket folder. The database name goes in
// unquoted, so it must be a plain word.
std::string pgConninfo(const PgCluster& cluster, const std::string& database) {
  return "host=" + cluster.root.string() + " port=" + std::to_string(cluster.port) +
         " user=" + cluster.superuser + " dbname=" + database;
}

std::string pgTcpConninfo(const PgCluster& cluster, const std::string& database,
                          const std::string& user, const std::string& password) {
  return "host=127.0.0.1 port=" + std::to_string(cluster.port) + " user=" + user +
         " password=" + quoteValue(password) + " dbname=" + database;
}

std::string pgServerLog(const PgCluster& cluster) { return readFile(cluster.root / "server.log"); }

std::optional<std::string> createPgDatabase(const PgCluster& cluster, const std::string& name,
                                            const PgDatabaseOptions& options) {
  // Only template0 may be copied with an encoding or locale other than its own.
  std::string sql = "CREATE DATABASE " + quoteIdentifier(name) + " TEMPLATE template0 ENCODING 'UTF8'";
  if (!options.owner.empty()) sql += " OWNER " + quoteIdentifier(options.owner);
  if (!options.icuLocale.empty()) {
    sql += " LOCALE_PROVIDER icu ICU_LOCALE " + quoteLiteral(options.icuLocale);
  }
  // CREATE DATABASE can't run inside a transaction block, so it is sent as the only statement.
  return adminExec(cluster, sql);
}

std::optional<std::string> dropPgDatabase(const PgCluster& cluster, const std::string& name) {
  return adminExec(cluster, "DROP DATABASE IF EXISTS " + quoteIdentifier(name) + " WITH (FORCE)");
}

std::optional<std::string> addPgPasswordUser(const PgCluster& cluster, const std::string& user,
                                             const std::string& password) {
  // SET must come first on the same connection: the setting in force at CREATE ROLE decides how
  // the password is hashed.
  return adminExec(cluster, "SET password_encryption = 'scram-sha-256'; CREATE ROLE " +
                                quoteIdentifier(user) + " LOGIN PASSWORD " + quoteLiteral(password));
}

std::optional<std::string> writePgClusterFile(const fs::path& file, const PgCluster& cluster) {
  std::ofstream out(file, std::ios::trunc);
  out << "root=" << cluster.root.string() << "\n"
      << "data=" << cluster.data.string() << "\n"
      << "port=" << cluster.port << "\n"
      << "tcp=" << (cluster.tcp ? 1 : 0) << "\n"
      << "superuser=" << cluster.superuser << "\n"
      << "os_user=" << cluster.osUser << "\n";
  out.close();
  if (!out) return "could not write " + file.string();
  return std::nullopt;
}

std::optional<PgCluster> readPgClusterFile(const fs::path& file) {
  std::ifstream in(file);
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may contain more of them; a repeated key keeps its last
    // value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Tests presence, not content: an empty os_user is valid and means the current user.
  for (const char* key : {"root", "data", "port", "tcp", "superuser", "os_user"}) {
    if (!fields.contains(key)) return std::nullopt;
  }
  PgCluster cluster;
  cluster.root = fields["root"];
  cluster.data = fields["data"];
  cluster.port = std::atoi(fields["port"].c_str());
  cluster.tcp = fields["tcp"] == "1";
  cluster.superuser = fields["superuser"];
  cluster.osUser = fields["os_user"];
  return cluster;
}
