// What goes out for a read route's 200: the answer gzip-compressed when the client asks for
// it (accept_encoding.h), tagged with the hash of the bytes sent, marked for revalidation,
// and a 304 without a body when the client holds those bytes already (conditional.h).
#pragma once

#include <optional>
#include <string>

#include "shell/http/http_types.h"

// The request's fields the choice depends on, each as its field lines joined with ", ";
// nullopt when the request has none.
struct AnswerPreferences {
  std::optional<std::string> acceptEncoding;
  std::optional<std::string> ifNoneMatch;
};

// From the handler's finished 200 to the answer sent. While it compresses, the compressed
// bytes are held against the answer memory (answer_memory.h) besides the answer's own.
[[nodiscard]] Response represent(const AnswerPreferences& preferences, Response res);
