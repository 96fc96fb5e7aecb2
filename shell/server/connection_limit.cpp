/*
 * Admission counts a connection in up to two places, an atomic total and a per-address count under
 * its shard's mutex, and records in the slot a pointer to each count it raised. The slot's
 * destructor lowers exactly those counts, so a null pointer means nothing to give back. Moves hand
 * the pointers over and null the source, which keeps a place from being returned twice.
 */
#include "shell/server/connection_limit.h"

#include <cstring>
#include <utility>

namespace {

std::uint64_t mixed(const ClientAddress& address) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, address.data(), 8);
  std::memcpy(&low, address.data() + 8, 8);
  return (high * 0x9E3779B97F4A7C15ull) ^ (low * 0xC2B2AE3D27D4EB4Full);
}

ConnectionCounts::Shard& shardOf(ConnectionCounts& counts, const ClientAddress& address) {
  // The top bits, which the multiplications mix best.
  return counts.shards[mixed(address) >> 60];
}

}  // namespace

static_assert(std::tuple_size_v<decltype(ConnectionCounts::shards)> == 16, "shardOf takes 4 bits");

std::size_t ConnectionCounts::AddressHash::operator()(const ClientAddress& address) const {
  return static_cast<std::size_t>(mixed(address));
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : shard_(std::exchange(other.shard_, nullptr)),
      total_(std::exchange(other.total_, nullptr)),
      address_(other.address_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this == &other) return *this;
  const ConnectionSlot given(std::move(*this));  // this one's place, given back on return
  shard_ = std::exchange(other.shard_, nullptr);
  total_ = std::exchange(other.total_, nullptr);
  address_ = other.address_;
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (total_ != nullptr) total_->fetch_sub(1, std::memory_order_relaxed);
  if (shard_ == nullptr) return;
  std::lock_guard<std::mutex> lock(shard_->mutex);
  // Entries go when their last connection does, so the table holds only addresses with
  // connections open, however many have come and gone.
  const auto entry = shard_->open.find(address_);
  if (entry != shard_->open.end() && --entry->second == 0) shard_->open.erase(entry);
}

std::optional<ConnectionSlot> admitConnection(ConnectionCounts& counts,
                                              const ListenerLimits& limits,
                                              const ClientAddress& address) {
  ConnectionSlot slot;
  if (limits.total > 0) {
    // fetch_add returns the count before this connection: with a total of 2, the third sees 2 and
    // takes its increment back.
    if (counts.total.fetch_add(1, std::memory_order_relaxed) >= limits.total) {
      counts.total.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    slot.total_ = &counts.total;
  }
  if (limits.perAddress > 0 && !inRanges(limits.exempt, address)) {
    ConnectionCounts::Shard& shard = shardOf(counts, address);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto entry = shard.open.try_emplace(address, 0u).first;
    // A new entry starts at 0 and the cap is at least 1 here, so a refusal never leaves an empty
    // entry behind.
    if (entry->second >= limits.perAddress) return std::nullopt;  // the slot gives back total
    ++entry->second;
    // Set only after the count went up: on a refusal the destructor must not lower a count this
    // slot never raised.
    slot.shard_ = &shard;
    slot.address_ = address;
  }
  return slot;
}
