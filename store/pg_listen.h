// Every process's refreshes of the PostgreSQL database, as store/change_feed.h
// passes them on: each refresh's transaction notifies the change channel
// (store/pg_refresh.h) with its symbol as it commits (a rolled-back one
// notifies no one), and one connection of this process, on a thread of its own,
// listens and reads the row named, with the settings and the statement every
// connection has. Lost, the connection is made again; once it is back, or when a
// row could not be read (a lock held past lock_timeout), the feed is told that
// changes may have been missed.
#pragma once

void startPgChangeListen();
