// The service's route table: which handler answers which path.
#pragma once

#include <span>

#include "shell/http/routing.h"

std::span<const Route> routeTable();
