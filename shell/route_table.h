// The service's route table: which handler answers which path.
#pragma once

#include <span>

#include "shell/routing.h"

std::span<const Route> routeTable();
