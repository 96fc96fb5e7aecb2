// The dashboard page, read from templates/index.html on every request.
#pragma once

#include <cstdint>

#include "shell/http/http_types.h"

// The largest page served: each request holds the whole page in memory while it is sent.
inline constexpr std::int64_t kPageSizeLimit = 16 * 1024 * 1024;

// Any method on "/" and every path no route claims. 200 with the file's bytes unchanged as
// text/html; 500 when it can't be opened or read ("open templates/index.html: no such file
// or directory", "read templates/index.html: is a directory"), when it is neither a regular
// file nor a directory (a FIFO, a device; a symlink counts as what it points to:
// "templates/index.html 不是普通文件"), or when it holds more than kPageSizeLimit bytes
// ("templates/index.html 超过 16 MiB 的上限").
Reply handleIndex(const Request& req);
