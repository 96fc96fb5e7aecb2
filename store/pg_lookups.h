// The PostgreSQL text of the named lookups that run beyond the read endpoints: the change
// stream's listener reads the row each notification names with the same statement.
#pragma once

#include "store/pg.h"

inline constexpr PgQuery kPgFindStock = {
    "find_stock", R"sql(SELECT * FROM stocks WHERE symbol COLLATE "C" = $1::text LIMIT 1)sql"};
