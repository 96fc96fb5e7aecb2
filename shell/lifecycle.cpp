#include "shell/lifecycle.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<bool> gStopping{false};
std::atomic<long> gOpen{0};
// Each thread's idle connections, a list through the guards themselves: a session and its
// guard stay on one thread, so the list needs no lock.
thread_local IdleConnection* tIdle = nullptr;

}  // namespace

bool stopping() { return gStopping.load(std::memory_order_relaxed); }

void beginStop() { gStopping.store(true, std::memory_order_relaxed); }

long openConnections() { return gOpen.load(std::memory_order_relaxed); }

OpenConnection::OpenConnection() { gOpen.fetch_add(1, std::memory_order_relaxed); }

OpenConnection::~OpenConnection() { gOpen.fetch_sub(1, std::memory_order_relaxed); }

IdleConnection::IdleConnection(std::function<void()> close) : close_(std::move(close)) {
  next_ = tIdle;
  if (next_ != nullptr) next_->prev_ = this;
  tIdle = this;
}

IdleConnection::~IdleConnection() {
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (tIdle == this) tIdle = next_;
}

void closeIdleConnections() {
  // close() only cancels the wait; the guards unlink themselves when their sessions resume.
  for (IdleConnection* c = tIdle; c != nullptr; c = c->next_) c->close_();
}
