// Stocks rows as they change in the store, wherever the change was made: this
// process's refreshes at once, and other processes' as the engine lets them be
// seen (the SQLite file polled on a thread of its own, PostgreSQL's
// notifications listened for on one connection). The change stream is built on
// it; the store knows nothing of streams.
#pragma once

#include <functional>

#include "store/records.h"

struct ChangeWatch {
  // A stored row that differs from the last one passed on for its symbol (the
  // same row seen twice, by this process's refresh and then by the watcher, is
  // passed on once). Called on any thread, one call at a time.
  std::function<void(const Stock& row)> changed;
  // The watcher lost sight of the store for a while (its connection dropped and
  // came back): changes made meanwhile may never be passed on.
  std::function<void()> mayHaveMissed;
};

// Starts the open store's watcher, which passes changes to watch from then on.
// Once, after the store is open and before serving.
void watchStoreChanges(ChangeWatch watch);

// For the engines: a row as now stored, and the end of a blind spot.
void noteStockStored(const Stock& row);
// A row a failed refresh of this process left changed: not passed on, neither
// now nor when the watcher comes across it (other processes sharing the SQLite
// file cannot tell it from a stored refresh, and do pass it on).
void noteStockLeftByFailure(const Stock& row);
void noteChangesMaybeMissed();
