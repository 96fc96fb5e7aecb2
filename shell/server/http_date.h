// The Date header's value (RFC 9110 §5.6.7), formatted once a second per thread.
#pragma once

#include <string_view>

// Valid on the calling thread until its next call.
std::string_view httpDate();
