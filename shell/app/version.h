// The service's version, as the build gives it.
#pragma once

inline constexpr const char* kServiceVersion = STOCK_DASHBOARD_VERSION;
