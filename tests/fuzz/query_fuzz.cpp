// Query strings: the value queryParam finds for a name, compared with a reference split of
// the query into pairs. The input is "name\nquery"; without a line feed the name is "q".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/http/target.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/reference.h"

namespace {

// Every pair in order as decoded (key, value); a pair with a bad escape on either side is
// left out, as is an empty one.
std::vector<std::pair<std::string, std::string>> referencePairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '&') continue;
    const std::string_view pair = query.substr(start, i - start);
    start = i + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto key = referenceDecode(pair.substr(0, eq), true);
    const auto value =
        referenceDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value) pairs.emplace_back(*key, *value);
  }
  return pairs;
}

std::vector<std::string> allValues(const std::vector<std::pair<std::string, std::string>>& pairs,
                                   std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : pairs) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::optional<std::string> firstValue(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view name = nl == std::string_view::npos ? "q" : input.substr(0, nl);
  const std::string_view query = nl == std::string_view::npos ? input : input.substr(nl + 1);

  const auto pairs = referencePairs(query);
  fuzzRequire(queryParam(query, name) == firstValue(pairs, name),
              "the named parameter has the reference's first value", input);
  // Every name the query holds, and the empty one, so each pair's decoding is checked.
  for (const auto& [key, value] : pairs) {
    fuzzRequire(queryParam(query, key) == firstValue(pairs, key),
                "each present name finds its first value", input);
  }
  fuzzRequire(queryParam(query, "") == firstValue(pairs, ""), "the empty name is a name too",
              input);
  fuzzRequire(queryParams(query, name) == allValues(pairs, name),
              "every value of the name, in the query's order", input);
  return 0;
}
