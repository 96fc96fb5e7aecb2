// A few libpq calls for tests: running a script and reading rows on a PostgreSQL database
// from outside the service, each on a connection of its own.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

using SqlRows = std::vector<std::vector<std::string>>;

// Runs a script (several statements allowed); libpq's text on failure.
[[nodiscard]] std::optional<std::string> pgExec(const std::string& conninfo, const std::string& sql);

// The rows of one query as texts, NULL as "NULL"; libpq's text on failure.
[[nodiscard]] std::variant<SqlRows, std::string> pgQuery(const std::string& conninfo,
                                                         const std::string& sql);
