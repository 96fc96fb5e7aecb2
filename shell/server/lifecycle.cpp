#include "shell/server/lifecycle.h"

#include <sys/ioctl.h>

#include <atomic>
#include <utility>

namespace {

std::atomic<bool> gStopping{false};
std::atomic<long> gOpen{0};
// Each thread's idle connections, a list through the guards themselves: a session and its
// guard stay on one thread, so the list needs no lock.
thread_local IdleConnection* tIdle = nullptr;

// Bytes the kernel holds for the connection that no read has taken yet. A failed look counts
// as something waiting: the read then finds out what is wrong.
bool bytesWaiting(int socket) {
  int waiting = 0;
  return ::ioctl(socket, FIONREAD, &waiting) != 0 || waiting > 0;
}

}  // namespace

bool stopping() { return gStopping.load(std::memory_order_relaxed); }

void beginStop() { gStopping.store(true, std::memory_order_relaxed); }

long openConnections() { return gOpen.load(std::memory_order_relaxed); }

OpenConnection::OpenConnection() { gOpen.fetch_add(1, std::memory_order_relaxed); }

OpenConnection::~OpenConnection() { gOpen.fetch_sub(1, std::memory_order_relaxed); }

IdleConnection::IdleConnection(int socket, std::function<void()> close)
    : socket_(socket), since_(std::chrono::steady_clock::now()), close_(std::move(close)) {
  next_ = tIdle;
  if (next_ != nullptr) next_->prev_ = this;
  tIdle = this;
}

IdleConnection::~IdleConnection() {
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (tIdle == this) tIdle = next_;
}

void closeIdleConnections(std::chrono::milliseconds quiet) {
  // Closing a connection whose client is sending its next request loses that request: the
  // close crosses it, or resets the connection with the request unread. Both the quiet time
  // and the look for bytes are needed: a client between two requests has sent nothing yet,
  // and one whose bytes are on their way has been quiet for a moment only. What is left is
  // a client silent for the whole quiet time that sends just as it is closed, the race every
  // keep-alive close runs (RFC 9112 §9.3.1 has clients retry).
  const auto now = std::chrono::steady_clock::now();
  // close() only cancels the wait; the guards unlink themselves when their sessions resume.
  for (IdleConnection* c = tIdle; c != nullptr; c = c->next_) {
    if (now - c->since_ >= quiet && !bytesWaiting(c->socket_)) c->close_();
  }
}
