// Every process's refreshes of the PostgreSQL database, as store/change_feed.h
// passes them on: each refresh's transaction notifies the change channel
// (store/pg_refresh.h) with its symbol as it commits (a rolled-back one
// notifies no one), and one connection of this process, on a thread of its own,
// listens and reads the rows named, with the settings every connection has.
// Notifications are read in batches: all that have arrived, each symbol once
// however often notified, one statement for up to a few hundred symbols, so a
// flood of them from anyone who can connect costs a statement per batch, not
// per notification. What waits is bounded; past the bound it is dropped. Lost,
// the connection is made again; once it is back, when rows could not be read
// (a lock held past lock_timeout) or were dropped, the feed is told that
// changes may have been missed (at most once a second).
#pragma once

void startPgChangeListen();
