// If-None-Match (RFC 9110 §13.1.2) against an answer's entity tag: whether the client already
// holds the bytes it would be sent, and gets a 304 instead.
#pragma once

#include <optional>
#include <string_view>

// True when the field is "*" or a list of entity tags one of which weakly matches tag (W/"x"
// matches "x"). An absent field, or one that is no such list, matches nothing: the answer is
// sent whole, which is never wrong.
[[nodiscard]] bool noneMatchHolds(std::optional<std::string_view> ifNoneMatch,
                                  std::string_view tag);
