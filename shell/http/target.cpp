/*
 * Takes request targets apart and puts paths back together for redirects. The path is decoded
 * once, right after the split, while the query stays raw until a parameter is looked up, so an
 * escaped '&' or '=' inside a value never acts as a separator. Both parameter readers share one
 * scan and differ only in when they stop it.
 */
#include "shell/http/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

namespace urls = boost::urls;

namespace {

// Validates every escape before touching out, so a failure leaves out as it was. plusAsSpace is
// for queries only: in a path '+' is an ordinary character.
bool decodePct(std::string_view text, std::string& out, bool plusAsSpace) {
  auto pct = urls::make_pct_string_view(text);
  if (!pct) return false;
  out.clear();
  pct->decode(urls::encoding_opts(plusAsSpace), urls::string_token::assign_to(out));
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool decodeTarget(std::string_view target, std::string& path, std::string_view& query) {
  // A fragment is the client's own and never sent; a '#' on the wire makes no target.
  if (target.find('#') != std::string_view::npos) return false;
  if (startsWith(target, "/")) {
    // Split before decoding: "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1". The query
    // views target, which must outlive it.
    const std::size_t q = target.find('?');
    query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    return decodePct(target.substr(0, q), path, false);
  }
  if (startsWith(target, "http://") || startsWith(target, "https://")) {
    auto uri = urls::parse_absolute_uri(target);
    // The parser reads "http://h:80x/a" as port 80 and the path "x/a"; a path after an
    // authority must begin with '/', so such a target is no URI at all.
    if (!uri || !(uri->encoded_path().empty() || uri->encoded_path().starts_with('/'))) {
      return false;
    }
    query = uri->has_query() ? std::string_view(uri->encoded_query()) : std::string_view();
    if (!decodePct(uri->encoded_path(), path, false)) return false;
    if (path.empty()) path.assign(1, '/');
    return true;
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // A trailing slash leaves i at path.size(), giving one last empty segment that is skipped; the
  // next i is past the end and stops the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and the result
      // can't climb above the root.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    clean += '/';
    clean += seg;
  }
  // "/a/.." leaves no segments and becomes "/", while "a//b/../c/" becomes "/a/c/".
  if (clean.empty() || path.back() == '/') clean += '/';
  return clean;
}

std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, since a negative char would index before the start of kHex; the byte 0xE4 becomes
    // "%E4".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

// Calls found with each decoded value of name, in order, until it returns false.
template <class Found>
void forEachValue(std::string_view rawQuery, std::string_view name, Found found) {
  std::string key;
  std::string value;
  std::size_t i = 0;
  while (i <= rawQuery.size()) {
    std::size_t j = rawQuery.find('&', i);
    if (j == std::string_view::npos) j = rawQuery.size();
    const std::string_view pair = rawQuery.substr(i, j - i);
    // Moved on before the checks below, whose continue would otherwise repeat the same pair
    // forever.
    i = j + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Names are compared decoded, so an escaped spelling of name matches too. A pair without '='
    // counts as present with an empty value.
    if (!decodePct(pair.substr(0, eq), key, true)) continue;
    if (!decodePct(rawValue, value, true)) continue;
    if (key == name && !found(value)) return;
  }
}

}  // namespace

std::optional<std::string> queryParam(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> first;
  forEachValue(rawQuery, name, [&](std::string& value) {
    // Moving is fine here because returning false ends the scan; queryParams copies, as the scan
    // reuses the buffer.
    first = std::move(value);
    return false;
  });
  return first;
}

std::vector<std::string> queryParams(std::string_view rawQuery, std::string_view name) {
  std::vector<std::string> values;
  forEachValue(rawQuery, name, [&](std::string& value) {
    values.push_back(value);
    return true;
  });
  return values;
}
