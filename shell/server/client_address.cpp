#include "shell/server/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The prefix length after the slash, at most max; nothing for anything else ("", "+8", "08x").
std::optional<int> parsePrefix(std::string_view text, int max) {
  int bits = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || bits < 0 ||
      bits > max) {
    return std::nullopt;
  }
  return bits;
}

// The address with every bit past the first bits cleared.
ClientAddress masked(ClientAddress address, int bits) {
  for (auto bit = static_cast<std::size_t>(bits); bit < 128; ++bit) {
    address[bit / 8] = static_cast<std::uint8_t>(address[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  return address;
}

std::optional<AddressRange> parseRange(std::string_view item) {
  const auto slash = item.find('/');
  const auto address = parseClientAddress(item.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return AddressRange{*address, 128};
  // Written as IPv4, the prefix counts the IPv4 bits.
  const bool v4 = item.substr(0, slash).find(':') == std::string_view::npos;
  const auto bits = parsePrefix(item.substr(slash + 1), v4 ? 32 : 128);
  if (!bits) return std::nullopt;
  const AddressRange range{*address, v4 ? 96 + *bits : *bits};
  // Host bits set ("10.0.0.1/8") are refused rather than dropped: in a list of exemptions a
  // mistyped host would otherwise exempt its whole network.
  if (masked(range.base, range.prefixBits) != range.base) return std::nullopt;
  return range;
}

}  // namespace

ClientAddress mappedAddress(std::array<std::uint8_t, 4> v4) {
  ClientAddress address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, v4.data(), 4);
  return address;
}

std::optional<ClientAddress> parseClientAddress(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest address is no address.
  char buffer[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, buffer, v4.data()) == 1) return mappedAddress(v4);
  ClientAddress v6{};
  if (::inet_pton(AF_INET6, buffer, v6.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<std::string> parseAddressRanges(std::string_view list,
                                              std::vector<AddressRange>& ranges) {
  if (trimmed(list).empty()) return std::nullopt;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view item = trimmed(list.substr(0, comma));
    const auto range = parseRange(item);
    if (!range) return std::string(item);
    ranges.push_back(*range);
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

bool inRanges(std::span<const AddressRange> ranges, const ClientAddress& address) {
  for (const AddressRange& range : ranges) {
    if (masked(address, range.prefixBits) == range.base) return true;
  }
  return false;
}
