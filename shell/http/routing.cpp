/*
 * Turns a decoded path into a route or a redirect by linear searches of the table. Redirects are
 * settled first, so a route is only ever matched against a path that is already clean; an exact
 * pattern then beats any subtree.
 */
#include "shell/http/routing.h"

#include "shell/http/target.h"

namespace {

bool isSubtree(std::string_view pattern) { return !pattern.empty() && pattern.back() == '/'; }

const Route* findExact(std::span<const Route> routes, std::string_view path) {
  for (const Route& r : routes) {
    if (r.pattern == path) return &r;
  }
  return nullptr;
}

std::string withQuery(std::string_view path, std::string_view rawQuery) {
  std::string location = encodePath(path);
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  return location;
}

}  // namespace

RouteMatch matchRoute(std::span<const Route> routes, std::string_view path,
                      std::string_view rawQuery) {
  RouteMatch match;
  std::string clean = cleanPath(path);
  // With "/a/" in the table but not "/a", the path "/a" is redirected to "/a/"; an exact "/a"
  // prevents that.
  if (findExact(routes, clean) == nullptr) {
    clean += '/';
    const Route* tree = findExact(routes, clean);
    if (tree != nullptr && isSubtree(tree->pattern)) {
      match.location = withQuery(clean, rawQuery);
      return match;
    }
    clean.pop_back();
  }
  if (clean != path) {
    match.location = withQuery(clean, rawQuery);
    return match;
  }
  if ((match.route = findExact(routes, path)) != nullptr) return match;
  std::size_t best = 0;
  for (const Route& r : routes) {
    // For "/a/b", the pattern "/a/" (3 bytes) beats "/", leaving "b" as the symbol.
    if (isSubtree(r.pattern) && r.pattern.size() > best && path.starts_with(r.pattern)) {
      best = r.pattern.size();
      match.route = &r;
    }
  }
  if (match.route != nullptr) match.symbol = path.substr(best);
  return match;
}
