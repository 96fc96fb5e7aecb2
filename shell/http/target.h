// Request-target handling: splitting and percent-decoding the target, the clean form of a
// path, encoding a path for a Location header, and reading one query parameter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splits an origin-form ("/a%20b?x=1") or absolute-form ("http://h/a?x=1") target into its
// decoded path and raw query. Returns false for any other form, a path with an invalid
// percent escape, or an absolute target that doesn't parse.
[[nodiscard]] bool decodeTarget(std::string_view target, std::string& path, std::string_view& query);

// Empty becomes "/", a leading slash is added, slash runs collapse, "." segments go, each
// ".." removes itself and the segment before it; a trailing slash the path had stays.
std::string cleanPath(std::string_view path);

// The path as it may stand in a URL: every byte but unreserved characters and '/' escaped.
std::string encodePath(std::string_view path);

// The first value of the parameter name in a raw query, with percent escapes and '+'
// decoded; pairs whose escapes don't decode are ignored. nullopt when absent.
[[nodiscard]] std::optional<std::string> queryParam(std::string_view rawQuery, std::string_view name);
// Every value of the parameter name, decoded as above, in the query's order: for parameters
// that may be given only once.
[[nodiscard]] std::vector<std::string> queryParams(std::string_view rawQuery, std::string_view name);
