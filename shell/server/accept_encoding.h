// What a request's Accept-Encoding lets an answer be sent as (RFC 9110 §12.5.3), and the
// choice between gzip and the bytes as they are.
//
// The field's elements are split on commas; each is a coding name (case-insensitive) and
// parameters after semicolons, spaces and tabs around them ignored. Its weight is its q
// parameter's (the last when several), a qvalue in thousandths; one whose q is no qvalue is
// ignored, as are empty elements. "x-gzip" is gzip. A coding named twice takes its highest
// weight; one not named takes "*"'s, and without "*" gzip is refused and identity accepted
// behind every coding named (RFC 9110: acceptable unless excluded), so "gzip;q=0.5" still asks
// for gzip.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

struct CodingWeights {
  int gzip = 0;  // in thousandths: 0 refuses it, 1000 is q=1
  int identity = 1;
};

// An absent field (nullopt) or an empty one asks for nothing but the bytes as they are.
[[nodiscard]] CodingWeights codingWeights(std::optional<std::string_view> acceptEncoding);

// Answers of this size and more are worth compressing; below it the header and the CPU cost
// more than the bytes saved.
inline constexpr std::size_t kCompressFrom = 1024;

// gzip when the client takes it at least as gladly as the bytes as they are and the answer is
// large enough, or at any size when the client refuses the bytes as they are. A client that
// refuses both gets the bytes as they are: the field is disregarded (§12.5.1) rather than the
// answer turned into a 406.
[[nodiscard]] bool useGzip(const CodingWeights& weights, std::size_t bodySize);
