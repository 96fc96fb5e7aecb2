// The strong entity tag of an answer: a 64-bit hash (XXH64) of the body bytes as they are sent,
// so that a client holding the same bytes can be told so with a 304.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// XXH64 of bytes with seed 0, as xxhsum -H1 prints it.
[[nodiscard]] std::uint64_t xxh64(std::string_view bytes);

// The tag as the ETag header carries it: the hash in 16 hex digits, quoted.
[[nodiscard]] std::string entityTag(std::string_view body);
