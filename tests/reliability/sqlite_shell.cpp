/*
 * Forks a sqlite3 shell and talks to it over two pipes, one into its input and one carrying its
 * output and errors together. The constructor sends a first command through run() and resets pid_
 * to -1 if no answer comes. Each run() has the shell print a numbered marker after the SQL and
 * reads until that marker arrives, so calls must follow one another. The destructor closes the
 * input before it waits, since that is what makes the shell quit.
 */
#include "tests/reliability/sqlite_shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

SqliteShell::SqliteShell(const std::filesystem::path& db) {
  int toShell[2];
  int fromShell[2];
  if (::pipe(toShell) != 0) return;
  if (::pipe(fromShell) != 0) {
    ::close(toShell[0]);
    ::close(toShell[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toShell[0], STDIN_FILENO);
    ::dup2(fromShell[1], STDOUT_FILENO);
    ::dup2(fromShell[1], STDERR_FILENO);
    ::close(toShell[1]);
    ::close(fromShell[0]);
    ::execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toShell[0]);
  ::close(fromShell[1]);
  in_ = toShell[1];
  out_ = fromShell[0];
  // The first command sets the shell's own wait for locks to 10 s and doubles as the probe that it
  // started.
  if (pid_ < 0 || !run(".timeout 10000", std::chrono::seconds(10))) {
    // The shell isn't there (exit 127) or doesn't answer.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
}

SqliteShell::~SqliteShell() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    // End of input makes the shell quit; a shell that hangs is not left behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> SqliteShell::run(const std::string& sql,
                                            std::chrono::milliseconds timeout) {
  // The constructor's probe uses up --done 1--, so the first caller's output ends at --done 2--.
  const std::string marker = "--done " + std::to_string(++marker_) + "--";
  const std::string text = sql + "\n.print " + marker + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (output.find(marker + "\n") == std::string::npos) {
    // Worked out anew on each pass, so output trickling in pieces can't stretch the wait past the
    // timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    output.append(buf, static_cast<std::size_t>(n));
  }
  output.erase(output.find(marker + "\n"));
  return output;
}
