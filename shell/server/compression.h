// gzip over a whole answer, with libdeflate at level 1: of zlib and libdeflate at levels 1 and
// 6 it cost the least CPU per answer and still compressed better than zlib's level 1 (the
// figures are in bench/README.md).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most gzip(bytes) can take for bytes of this size: the room an answer holds while it is
// compressed.
[[nodiscard]] std::size_t gzipBound(std::size_t bytes);

// bytes as a gzip member (RFC 1952), its buffer trimmed to what it holds.
[[nodiscard]] std::string gzip(std::string_view bytes);
