// The schema script run at every start: creates the four tables when they are missing and
// leaves existing ones untouched.
#pragma once

#include <optional>
#include <string>

extern const char* const kSchemaScript;

// Runs the schema script on the open database; the engine's text on failure.
std::optional<std::string> initDB();
