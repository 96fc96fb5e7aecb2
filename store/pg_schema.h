// The schema on PostgreSQL: the four tables and the two history indexes, created when
// missing at every start; existing ones are left as they are.
#pragma once

#include <optional>
#include <string>

// On the write connection of store/pg.h, under a lock that processes starting at once on an
// empty database take in turn. The engine's text when a table can't be created.
[[nodiscard]] std::optional<std::string> createPostgresSchema();
