// Caps on a listener's open connections: per client address (the main port, so one client
// can't hold every descriptor) and in all (the admin port). A connection past a cap is closed
// as it is accepted. Taken on the accepting thread, given back on whichever thread the
// connection ends.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "shell/server/client_address.h"

struct ListenerLimits {
  unsigned perAddress = 0;  // 0: no cap per address
  std::span<const AddressRange> exempt;  // addresses the cap per address leaves alone
  unsigned total = 0;  // 0: no cap in all
};

// What a listener's connections hold now. Must outlive every slot taken from it.
struct ConnectionCounts {
  struct AddressHash {
    std::size_t operator()(const ClientAddress& address) const;
  };
  // Sharded, so that connections ending on many threads seldom wait for each other's lock.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<ClientAddress, unsigned, AddressHash> open;  // no entry: none open
  };
  std::array<Shard, 16> shards;
  std::atomic<unsigned> total{0};
};

// One connection's place under the caps, given back when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

 private:
  friend std::optional<ConnectionSlot> admitConnection(ConnectionCounts&, const ListenerLimits&,
                                                       const ClientAddress&);
  ConnectionCounts::Shard* shard_ = nullptr;  // counted per address
  std::atomic<unsigned>* total_ = nullptr;    // counted in all
  ClientAddress address_{};
};

// A slot for a new connection from address, or nothing when it would pass a cap.
[[nodiscard]] std::optional<ConnectionSlot> admitConnection(ConnectionCounts& counts,
                                                            const ListenerLimits& limits,
                                                            const ClientAddress& address);
