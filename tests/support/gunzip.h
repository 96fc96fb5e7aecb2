// gzip undone with zlib, a library the service doesn't use for it, so the tests check the
// service's compressed answers against a decoder of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The bytes of one gzip member; nullopt when bytes are not exactly one whole member.
std::optional<std::string> gunzip(std::string_view bytes);
