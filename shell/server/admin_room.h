// The admin port's room: its connections still waiting for a whole request, the longest
// waiting first, so that a new connection past the port's cap takes the place of the one that
// has waited longest. Clients that connect and say nothing, or send a header line now and
// then, can fill the cap but never keep a probe out: each new connection pushes the oldest
// of them out, and a probe, whose request comes with its connection, is answered before
// the cap's worth of newer ones could push it out in turn. Per thread (the admin port has one).
#pragma once

#include <functional>

// Marks a connection of the calling thread as waiting for its request for as long as this
// lives, the newest of them; close() ends the connection, its descriptor freed at once.
class WaitingConnection {
 public:
  explicit WaitingConnection(std::function<void()> close);
  ~WaitingConnection();
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;

 private:
  std::function<void()> close_;
  WaitingConnection* older_ = nullptr;
  WaitingConnection* newer_ = nullptr;
  bool listed_ = true;
  friend bool closeLongestWaiting();
};

// Closes the calling thread's connection that has waited longest for its request and takes
// it off the list (its session ends when it next runs). False when none is waiting: every
// connection is busy with a request.
[[nodiscard]] bool closeLongestWaiting();
