// The service's stop: a flag every part reads, the connections open, and the idle ones, which
// a stop closes once they are quiet while busy ones finish their request first.
#pragma once

#include <chrono>
#include <functional>

// True from the first SIGTERM, SIGINT or SIGQUIT on.
[[nodiscard]] bool stopping();
void beginStop();

// Connections open now, across the process.
[[nodiscard]] long openConnections();

// Counts a connection as open for as long as it lives.
class OpenConnection {
 public:
  OpenConnection();
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

// Marks a connection idle (waiting for its next request) on the calling thread for as long as
// it lives, from the moment it is made; socket is the connection's descriptor, looked at for
// bytes waiting, and close() is what ends the wait.
class IdleConnection {
 public:
  IdleConnection(int socket, std::function<void()> close);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  int socket_;
  std::chrono::steady_clock::time_point since_;
  std::function<void()> close_;
  IdleConnection* next_ = nullptr;
  IdleConnection* prev_ = nullptr;
  friend void closeIdleConnections(std::chrono::milliseconds quiet);
};

// Closes the calling thread's idle connections that have been idle for quiet or longer and
// have nothing waiting to be read. The others are left alone: a request may be arriving on
// them, and it is served (with Connection: close) once it has. Run on each event loop's
// thread, again until none is left open.
void closeIdleConnections(std::chrono::milliseconds quiet);
