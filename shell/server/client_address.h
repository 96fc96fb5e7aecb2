// Client addresses as the connection limits compare them: 16 bytes, an IPv4 address in its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so a peer of the dual-stack socket and the same
// address written as IPv4 are one; and ranges of them (CIDR) read from a setting.
//
//   std::vector<AddressRange> exempt;
//   if (auto bad = parseAddressRanges("10.0.0.0/8, ::1", exempt)) ...  // *bad: the bad item
//   inRanges(exempt, *parseClientAddress("10.1.2.3"))                   // true
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using ClientAddress = std::array<std::uint8_t, 16>;

// An IPv4 address (network byte order) in the form above.
ClientAddress mappedAddress(std::array<std::uint8_t, 4> v4);

// An IPv4 or IPv6 address in text ("10.0.0.1", "::1", "::ffff:10.0.0.1"); nothing for
// anything else (a name, a port, a scope id).
[[nodiscard]] std::optional<ClientAddress> parseClientAddress(std::string_view text);

struct AddressRange {
  ClientAddress base;  // the bits past the prefix are zero
  int prefixBits = 128;  // of the 16-byte form: an IPv4 /8 is 104
};

// A comma-separated list of addresses and CIDR ranges ("10.0.0.0/8", "fd00::/8"), spaces
// around items allowed, appended to ranges. Returns the first item that is neither (an empty
// one between two commas counts as bad), or nothing. An empty list is fine and adds nothing.
[[nodiscard]] std::optional<std::string> parseAddressRanges(std::string_view list,
                                                            std::vector<AddressRange>& ranges);

// True when address lies in one of the ranges.
[[nodiscard]] bool inRanges(std::span<const AddressRange> ranges, const ClientAddress& address);
