// The schema on PostgreSQL: the four tables and the two history indexes, created when
// missing at every start; existing tables are left as they are. On a hot standby, which
// takes no DDL, only checked.
#pragma once

#include "store/status.h"

// On the write connection of store/pg.h, under a lock that processes starting at once on an
// empty database take in turn. The engine's text when a table can't be created. On a hot
// standby nothing is created: when a table or a column the reads need is missing there, the
// engine's text behind words that say the server is a standby.
StoreStatus createPostgresSchema();
