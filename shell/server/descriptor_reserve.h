// The descriptors the main port leaves to the rest of the process: the admin port's
// connections, database connections opened under load, the page file. A new descriptor is
// always the lowest one free, so one numbered within the reserve (the top kDescriptorReserve
// below the open-file limit) says that every number below it is taken.
#pragma once

#include <cstddef>

// 64 for the admin port's connections (its cap), 192 for the database connections a busy
// process still opens once the main port is full (up to 2 × DATABASE_POOL + 1 per thread)
// and the page file.
constexpr int kDescriptorReserve = 256;

// The soft open-file limit now: it may be lowered or raised under the running process.
[[nodiscard]] int descriptorLimit();

// True when fd lies within the reserve under limit.
[[nodiscard]] bool inDescriptorReserve(int fd, int limit);

// A duplicate of fd numbered below the reserve (close-on-exec, as ours all are), or -1 while
// no number there is free.
[[nodiscard]] int duplicateBelowReserve(int fd);

// What the descriptors leave for event streams now: half of those the main port may use.
// Streams never end by themselves; let them take every one and the main port answers
// nothing else, whatever STREAM_LIMIT says.
[[nodiscard]] std::size_t streamDescriptorRoom();
