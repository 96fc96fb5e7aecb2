/*
 * Hashes a body in 32-byte stripes over four lanes, then its tail in 8-, 4- and 1-byte steps, and
 * writes the hash as quoted hex. The constants, rotations and order of steps are XXH64's: changing
 * one changes the tags, and copies clients hold stop matching.
 */
#include "shell/server/entity_tag.h"

#include <bit>

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9u;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63u;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5u;

// Little-endian whatever the machine's order, so a tag never depends on where it was made.
std::uint64_t read(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  return std::rotl(acc + input * kP2, 31) * kP1;
}

std::uint64_t merge(std::uint64_t acc, std::uint64_t lane) {
  return (acc ^ round(0, lane)) * kP1 + kP4;
}

}  // namespace

std::uint64_t xxh64(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  std::uint64_t h = 0;
  if (bytes.size() >= 32) {
    std::uint64_t v[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    for (; end - p >= 32; p += 32) {
      for (int lane = 0; lane < 4; ++lane) v[lane] = round(v[lane], read(p + 8 * lane, 8));
    }
    h = std::rotl(v[0], 1) + std::rotl(v[1], 7) + std::rotl(v[2], 12) + std::rotl(v[3], 18);
    for (const std::uint64_t lane : v) h = merge(h, lane);
  } else {
    h = kP5;
  }
  // Fewer than 32 bytes remain here: a body of 47 leaves 15 after one stripe, taken as one 8, one
  // 4 and three single bytes.
  h += bytes.size();
  for (; end - p >= 8; p += 8) h = std::rotl(h ^ round(0, read(p, 8)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = std::rotl(h ^ (read(p, 4) * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p != end; ++p) h = std::rotl(h ^ (*p * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::string entityTag(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The loop fills positions 16 down to 1, lowest digit first, so leading zeros are kept and the
  // quotes at 0 and 17 stay.
  std::string tag(18, '"');
  std::uint64_t h = xxh64(body);
  for (std::size_t i = 16; i > 0; --i, h >>= 4) tag[i] = kHex[h & 0xF];
  return tag;
}
