#include "tests/support/service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/pg_cluster.h"
#include "tests/support/raw_connection.h"

namespace fs = std::filesystem;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool canConnect(int port) { return RawConnection(port).fd() >= 0; }

namespace {

// The port at the end of the first whole line from offset from on that holds marker; nullopt
// while there is none.
std::optional<int> portInLine(const std::string& log, std::size_t from, std::string_view marker) {
  const std::size_t at = log.find(marker, from);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  const std::size_t colon = log.rfind(':', end);
  int port = 0;
  const auto [stop, ec] = std::from_chars(log.data() + colon + 1, log.data() + end, port);
  if (ec != std::errc() || stop != log.data() + end || port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

const char* clusterFile() {
  const char* file = std::getenv("STOCK_TEST_PG_CLUSTER");
  return file && *file ? file : nullptr;
}

// The run's cluster, read once; a missing or unreadable file fails each test that needs it.
const std::optional<PgCluster>& runCluster() {
  static const std::optional<PgCluster> cluster = readPgClusterFile(clusterFile());
  return cluster;
}

bool setsDatabaseUrl(const ServiceOptions& options) {
  for (const auto& [name, value] : options.environment) {
    if (name == "DATABASE_URL") return true;
  }
  return false;
}

}  // namespace

bool usingPostgres() { return clusterFile() != nullptr; }

std::string runDatabaseUrl(const std::string& database) {
  if (!usingPostgres() || !runCluster()) return "";
  return pgConninfo(*runCluster(), database);
}

std::string createRunDatabase(const std::string& name) {
  if (!usingPostgres()) return "";
  if (!runCluster()) {
    ADD_FAILURE() << "no PostgreSQL cluster described in " << clusterFile();
    return "";
  }
  if (auto error = createPgDatabase(*runCluster(), name)) {
    ADD_FAILURE() << "creating database " << name << ": " << *error;
    return "";
  }
  return pgConninfo(*runCluster(), name);
}

void dropRunDatabase(const std::string& name) {
  if (!usingPostgres() || !runCluster()) return;
  if (auto error = dropPgDatabase(*runCluster(), name)) ADD_FAILURE() << *error;
}

TestService::TestService(ServiceOptions options) : options_(std::move(options)) {
  std::string pattern = (fs::temp_directory_path() / "stock-e2e-XXXXXX").string();
  root_ = ::mkdtemp(pattern.data());
  work_ = options_.workDir ? *options_.workDir : root_ / "work";
  fs::create_directories(work_);
  if (options_.copyTemplates && !fs::exists(work_ / "templates")) {
    fs::copy(SOURCE_TEMPLATES_DIR, work_ / "templates", fs::copy_options::recursive);
  }
  if (usingPostgres() && !setsDatabaseUrl(options_)) {
    // Unique across the run's test processes, which share the cluster.
    static int serial = 0;
    const std::string name = "e2e_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    conninfo_ = createRunDatabase(name);
    if (!conninfo_.empty()) database_ = name;
  }
}

TestService::~TestService() {
  kill();
  closeLogReader();
  if (!database_.empty()) dropRunDatabase(database_);
  std::error_code ec;
  // A test may have made files read-only; make them removable again.
  for (auto& entry : fs::recursive_directory_iterator(root_, ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

void TestService::launch() {
  const std::string logPath = (root_ / "stderr.log").string();
  const std::string fifoPath = (root_ / "stderr.fifo").string();
  if (options_.stderrPipe && !fs::exists(fifoPath)) ::mkfifo(fifoPath.c_str(), 0600);
  // A reader before the process opens the FIFO, which it then does without waiting.
  if (options_.stderrPipe && logReader_ < 0) openLogReader();
  const bool again = options_.samePortsOnRestart;
  const std::string portText =
      options_.port ? *options_.port : std::to_string(again ? port_ : 0);
  const std::string adminText = std::to_string(again ? admin_ : 0);
  // The ports are this launch's, known once it names them.
  port_ = 0;
  admin_ = 0;
  logStart_ = log().size();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The service dies with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::chdir(work_.c_str()) != 0) ::_exit(127);
    const int fd = options_.stderrPipe ? ::open(fifoPath.c_str(), O_WRONLY)
                                       : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    if (options_.unsetPort) {
      ::unsetenv("PORT");
    } else {
      ::setenv("PORT", portText.c_str(), 1);
    }
    if (!conninfo_.empty()) ::setenv("DATABASE_URL", conninfo_.c_str(), 1);
    if (options_.adminPort) ::setenv("ADMIN_PORT", adminText.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Several times slower there, with the rest of the suite beside it, the service's reads
    // queue past the 2 s database deadline and are shed with 503, which tests about answers
    // count as faults; the tests of the deadline set their own (below, after this).
    ::setenv("DATABASE_TIMEOUT", "30", 1);
#endif
    for (const auto& [name, value] : options_.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(STOCK_DASHBOARD_EXE, STOCK_DASHBOARD_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

bool TestService::start(std::chrono::milliseconds timeout) {
  launch();
  return waitStarted(timeout);
}

bool TestService::waitStarted(std::chrono::milliseconds timeout) {
  const auto exited = [this] {
    int status = 0;
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  };
  // The start line is written once every listener is bound and before anything is accepted,
  // the admin port's line before it: then the ports are ours and answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = log();
    if (const auto main = portInLine(text, logStart_, "🚀 服务器启动: http://localhost:")) {
      port_ = *main;
      admin_ = portInLine(text, logStart_, "🔧 管理端口: http://").value_or(0);
      return true;
    }
    if (exited() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> TestService::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void TestService::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool TestService::pause(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGSTOP);
  // A thread's state is the field after the parenthesised name in its stat line.
  const auto allStopped = [this] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
        return false;
      }
    }
    return !ec;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!allStopped()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void TestService::resume() { signal(SIGCONT); }

void TestService::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void TestService::closeLogReader() {
  if (logReader_ < 0) return;
  ::close(logReader_);
  logReader_ = -1;
}

void TestService::openLogReader() {
  if (logReader_ >= 0) return;
  // Close-on-exec: a read end the service inherited would keep its writes from failing.
  logReader_ = ::open((root_ / "stderr.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

std::string TestService::log() const {
  if (options_.stderrPipe) {
    char buf[65536];
    ssize_t n = 0;
    while (logReader_ >= 0 && (n = ::read(logReader_, buf, sizeof buf)) > 0) {
      piped_.append(buf, static_cast<std::size_t>(n));
    }
    return piped_;
  }
  std::ifstream in(root_ / "stderr.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
