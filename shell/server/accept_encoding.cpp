/*
 * Turns an Accept-Encoding value into gzip and identity weights, then picks between the two for a
 * given body size. codingWeights cuts the text at commas, weightOf scans one element's parameters
 * and qvalue parses the number; a nullopt from either drops that element alone. useGzip then works
 * from the finished weights and needs no access to the header text.
 */
#include "shell/server/accept_encoding.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace beast = boost::beast;

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> qvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  // Five characters is the longest form, as in "0.125"; a bare "1." passes and stays 1000.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9' || (value == 1000 && c != '0')) return std::nullopt;
    // "0.25" adds 2 * 100, then 5 * 10, giving 250.
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

// The weight of one element, nullopt when its q is no qvalue.
std::optional<int> weightOf(std::string_view params) {
  int weight = 1000;
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      const auto q = qvalue(param.substr(2));
      // One malformed q discards the element, even if another q in it is well formed.
      if (!q) return std::nullopt;
      weight = *q;
    }
  }
  return weight;
}

}  // namespace

CodingWeights codingWeights(std::optional<std::string_view> acceptEncoding) {
  if (!acceptEncoding) return {};
  std::optional<int> gzip, identity, any;
  // Raising with 0 still fills an empty slot, so in "gzip;q=0, *" gzip counts as named and stays 0
  // instead of taking the 1000 of "*".
  const auto raise = [](std::optional<int>& slot, int weight) {
    slot = std::max(slot.value_or(0), weight);
  };
  std::string_view rest = *acceptEncoding;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semi = element.find(';');
    const std::string_view name = trim(element.substr(0, semi));
    if (name.empty()) continue;
    const auto weight =
        weightOf(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (!weight) continue;
    if (beast::iequals(name, "gzip") || beast::iequals(name, "x-gzip")) {
      raise(gzip, *weight);
    } else if (beast::iequals(name, "identity")) {
      raise(identity, *weight);
    } else if (name == "*") {
      raise(any, *weight);
    }
  }
  // "gzip, *;q=0" yields gzip 1000 and identity 0.
  return {.gzip = gzip.value_or(any.value_or(0)),
          .identity = identity.value_or(any.value_or(CodingWeights{}.identity))};
}

bool useGzip(const CodingWeights& weights, std::size_t bodySize) {
  if (weights.gzip == 0) return false;
  if (weights.identity == 0) return true;
  // Gzip at 500 against identity at 800 leaves even a large body uncompressed.
  return weights.gzip >= weights.identity && bodySize >= kCompressFrom;
}
