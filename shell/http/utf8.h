// UTF-8 validity by the strict rules (no overlong forms, surrogates or code points past
// U+10FFFF): the JSON writer replaces what fails them, the PostgreSQL store can't hold it.
#pragma once

#include <cstddef>
#include <string_view>

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none. An ASCII
// byte is a sequence of 1.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// True when the whole text is valid UTF-8.
bool validUtf8(std::string_view s);
