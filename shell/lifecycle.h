// The service's stop: a flag every part reads, the connections open, and the idle ones, which
// a stop closes at once while busy ones finish their request first.
#pragma once

#include <functional>

// True from the first SIGTERM or SIGINT on.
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
// it lives; close() is what ends the wait.
class IdleConnection {
 public:
  explicit IdleConnection(std::function<void()> close);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  std::function<void()> close_;
  IdleConnection* next_ = nullptr;
  IdleConnection* prev_ = nullptr;
  friend void closeIdleConnections();
};

// Closes the calling thread's idle connections; run on each event loop's thread.
void closeIdleConnections();
