// The reply forms every handler answers with: a JSON reply, an error reply, a redirect.
#pragma once

#include <string>
#include <string_view>

#include "shell/http/http_types.h"
#include "shell/http/json.h"

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// The 400 of every handler that takes a path symbol and was given none.
inline constexpr std::string_view kEmptySymbolMessage = "股票代码不能为空";

// 200 with the writer's text and a line feed; a writer that failed on a value JSON can't
// carry becomes the error reply 500 naming that value.
Response jsonReply(JsonWriter&& json);

// The message and a line feed as plain text, marked nosniff.
Response errorReply(std::string_view message, int status);

// 301 to location (already encoded).
Response redirectReply(std::string location);

// 503 with the message and Retry-After: 1, for a failure that passes by itself (the database
// out of reach or past its deadline).
Response unavailableReply(std::string_view message);
