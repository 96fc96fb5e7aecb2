/*
 * Reads an If-None-Match field in one pass from left to right, checking its grammar as it goes. A
 * match is only noted when found and returned once the whole list has parsed, so a malformed
 * element anywhere makes the result false.
 */
#include "shell/server/conditional.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// etagc = %x21 / %x23-7E / obs-text
bool isTagChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u != 0x7F);
}

}  // namespace

bool noneMatchHolds(std::optional<std::string_view> ifNoneMatch, std::string_view tag) {
  if (!ifNoneMatch) return false;
  std::string_view s = *ifNoneMatch;
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (s == "*") return true;
  // #entity-tag: empty elements between commas are allowed, anything else ends the list unread.
  bool matched = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ',' || isSpace(s[i])) {
      ++i;
      continue;
    }
    if (s.compare(i, 2, "W/") == 0) i += 2;
    if (i == s.size() || s[i] != '"') return false;
    const std::size_t open = i++;
    while (i < s.size() && isTagChar(s[i])) ++i;
    if (i == s.size() || s[i] != '"') return false;
    // The slice keeps both quotes but not a W/, so tag has to be passed quoted and without that
    // prefix.
    if (s.substr(open, i + 1 - open) == tag) matched = true;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i < s.size() && s[i] != ',') return false;
  }
  return matched;
}
