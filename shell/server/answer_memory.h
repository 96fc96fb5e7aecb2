// A process-wide bound on the memory that answers hold until their clients have taken them,
// shared fairly: when it is full, room is taken back from the connections that have held the
// most for longest without taking anything, and given first to the clients holding least.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "shell/server/client_address.h"

// The memory the service may take while clients are slow to read. Requests are taken while the
// answers made and not yet sent, and those being made (counted at their route's last size),
// hold less than kAnswersHeldLimit; the rest of the budget is for the database's caches and
// the misjudged. Past that, a new request waits for room (see waitForAnswerRoom).
inline constexpr std::size_t kAnswerMemoryBudget = 256u * 1024 * 1024;
inline constexpr std::size_t kAnswersHeldLimit = kAnswerMemoryBudget - 96u * 1024 * 1024;

// What the kernel may hold of one connection's answers: its send buffer is fixed at
// kSendBuffer, which the kernel doubles for its own bookkeeping. Counted against the budget
// for every answer that waits on its client.
inline constexpr int kSendBuffer = 256 * 1024;
inline constexpr std::size_t kKernelBytesPerConnection = 2u * kSendBuffer;

// Makes large allocations (big answers) their own mappings, returned to the system the moment
// they are freed. Called once at start, before serving.
void configureAllocator();

// True while the answers held are within the budget.
[[nodiscard]] bool answerMemoryLeft();

// The bytes the answers hold now, across the threads.
[[nodiscard]] std::size_t answersHeld();

// Counts bytes as held by an answer for as long as it lives.
class HeldAnswer {
 public:
  explicit HeldAnswer(std::size_t bytes);
  ~HeldAnswer();
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

 private:
  std::size_t bytes_;
};

// A client as the budget tells them apart: its address (IPv4 peers in their mapped form), as
// the connection caps count it too.
using ClientKey = ClientAddress;
[[nodiscard]] ClientKey clientKey(const boost::asio::ip::address& address);

// Registers an answer its client has stopped taking, for as long as it lives, on the calling
// thread (the connection's). close() ends the connection; it is run on that thread, and only
// while the registration lives. progressed() says the client took some of it just now.
class StalledAnswer {
 public:
  StalledAnswer(const ClientKey& client, std::size_t bytes, boost::asio::any_io_executor executor,
                std::function<void()> close);
  ~StalledAnswer();
  StalledAnswer(const StalledAnswer&) = delete;
  StalledAnswer& operator=(const StalledAnswer&) = delete;
  void progressed();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits, without polling, until the answers held leave room for bytes more; false when none
// came within limit. While it waits, connections stalled for a second or more are closed to make room,
// those of the client holding most first, and the room that frees goes to the waiting client
// that holds least.
[[nodiscard]] boost::asio::awaitable<bool> waitForAnswerRoom(const ClientKey& client,
                                                             std::size_t bytes,
                                                             std::chrono::milliseconds limit);

// Closes stalled connections while requests wait for room; runs on the given executor until
// the process ends. Started once by the server.
boost::asio::awaitable<void> reclaimAnswerRoom();
