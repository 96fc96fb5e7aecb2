// Request targets: splitting and percent-decoding, the clean form of the path, and routing
// over the service's own route table, checked against a separate clean-path reference and
// by following every redirect once (it must land on a route, never on another redirect).
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/app/route_table.h"
#include "shell/http/routing.h"
#include "shell/http/target.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/reference.h"

namespace {

// A rooted lexical clean written the way path.Clean is usually written (one pass with a
// backtracking write position), to compare with the segment-list version in the service.
std::string referenceClean(std::string_view in) {
  if (in.empty()) return "/";
  std::string p;
  if (in[0] != '/') p += '/';
  p += in;
  std::string out = "/";
  std::size_t r = 1;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      std::size_t w = out.size() - 1;
      while (w > 1 && out[w] != '/') --w;
      out.resize(w == 0 ? 1 : w);
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && p[r] != '/') out += p[r++];
    }
  }
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

bool isSubtree(std::string_view pattern) { return !pattern.empty() && pattern.back() == '/'; }

const Route* exact(std::string_view path) {
  for (const Route& r : routeTable()) {
    if (r.pattern == path) return &r;
  }
  return nullptr;
}

bool encodedOnlySafeBytes(std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                       c == '/';
    if (plain) continue;
    if (c != '%' || i + 2 >= encoded.size() || hexValue(encoded[i + 1]) < 0 ||
        hexValue(encoded[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string path;
  std::string_view query;
  const bool ok = decodeTarget(input, path, query);
  // A fragment is never sent, so a target with one is refused whatever its form.
  if (input.find('#') != std::string_view::npos) {
    fuzzRequire(!ok, "a target with a fragment is refused", input);
    return 0;
  }

  if (input.starts_with("/")) {
    const std::size_t q = input.find('?');
    const auto expected = referenceDecode(input.substr(0, q), false);
    fuzzRequire(ok == expected.has_value(), "origin form decodes iff its escapes are valid", input);
    if (!ok) return 0;
    fuzzRequire(path == *expected, "origin form path is the percent-decoded path", input);
    fuzzRequire(query == (q == std::string_view::npos ? std::string_view() : input.substr(q + 1)),
                "the query is the raw text after the first '?'", input);
  } else if (!input.starts_with("http://") && !input.starts_with("https://")) {
    fuzzRequire(!ok, "only origin and absolute forms are accepted", input);
    return 0;
  }
  if (!ok) return 0;

  const std::string clean = cleanPath(path);
  fuzzRequire(clean == referenceClean(path), "clean path equals the reference clean", input);
  fuzzRequire(cleanPath(clean) == clean, "a clean path is its own clean form", input);

  // (An absolute target can yield a path without its leading '/': see the reliability
  // tests. Such a path is still only ever answered with a redirect to its clean form.)
  for (const std::string& p : {path, clean}) {
    const std::string encoded = encodePath(p);
    fuzzRequire(encodedOnlySafeBytes(encoded), "an encoded path holds only URL-safe bytes", input);
    if (!p.starts_with("/")) continue;
    std::string back;
    std::string_view backQuery;
    fuzzRequire(decodeTarget(encoded, back, backQuery) && back == p && backQuery.empty(),
                "an encoded path decodes back to itself", input);
  }

  const RouteMatch match = matchRoute(routeTable(), path, query);
  std::string suffix;
  if (!query.empty()) (suffix += '?') += query;
  if (exact(clean) == nullptr && exact(clean + "/") != nullptr && isSubtree(clean + "/")) {
    fuzzRequire(match.location == encodePath(clean + "/") + suffix,
                "a subtree prefix without its slash redirects to it, query kept", input);
  } else if (clean != path) {
    fuzzRequire(match.location == encodePath(clean) + suffix,
                "an unclean path redirects to its clean form, query kept", input);
  } else {
    fuzzRequire(match.location.empty() && match.route != nullptr,
                "a clean path is served by a route", input);
    const Route* best = exact(path);
    if (best == nullptr) {
      for (const Route& r : routeTable()) {
        if (isSubtree(r.pattern) && path.starts_with(r.pattern) &&
            (best == nullptr || r.pattern.size() > best->pattern.size())) {
          best = &r;
        }
      }
    }
    fuzzRequire(match.route == best, "the exact pattern, else the longest subtree, wins", input);
    fuzzRequire(match.symbol == (isSubtree(best->pattern) ? path.substr(best->pattern.size())
                                                           : std::string_view()),
                "the symbol is everything after a subtree's pattern", input);
    return 0;
  }

  // One hop: the redirect's target must decode and be served without another redirect.
  std::string nextPath;
  std::string_view nextQuery;
  fuzzRequire(decodeTarget(match.location, nextPath, nextQuery), "a Location decodes", input);
  fuzzRequire(nextQuery == query, "a Location keeps the query", input);
  const RouteMatch next = matchRoute(routeTable(), nextPath, nextQuery);
  fuzzRequire(next.location.empty() && next.route != nullptr,
              "a redirect lands on a route after one hop", input);
  return 0;
}
