// The sqlite3 command-line shell as another process using a test's database (to hold its
// locks from outside the service), driven through pipes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

class SqliteShell {
 public:
  // Starts `sqlite3 -batch db`; running() is false when the shell could not be started.
  explicit SqliteShell(const std::filesystem::path& db);
  ~SqliteShell();  // ends the shell, which drops whatever it holds
  SqliteShell(const SqliteShell&) = delete;
  SqliteShell& operator=(const SqliteShell&) = delete;

  bool running() const { return pid_ > 0; }
  // Runs the SQL and waits until the shell has finished it; what the shell printed (errors
  // included), or nullopt on timeout.
  std::optional<std::string> run(const std::string& sql, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int marker_ = 0;
};
