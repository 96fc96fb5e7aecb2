#include "store/change_feed.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "store/backend.h"

namespace {

struct Feed {
  std::mutex mutex;
  ChangeWatch watch;
  // The last row passed on per symbol: one per stocks row at most.
  std::unordered_map<std::string, Stock> passedOn;
};

Feed& feed() {
  static Feed f;
  return f;
}

}  // namespace

void watchStoreChanges(ChangeWatch watch) {
  {
    std::lock_guard<std::mutex> lock(feed().mutex);
    feed().watch = std::move(watch);
  }
  currentStore().startChangeWatch();
}

void noteStockStored(const Stock& row) {
  Feed& f = feed();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (!f.watch.changed) return;
  auto [it, added] = f.passedOn.try_emplace(row.Symbol, row);
  if (!added) {
    if (it->second == row) return;
    it->second = row;
  }
  // Under the lock: two sightings of one symbol's rows are passed on in the
  // order decided here.
  f.watch.changed(row);
}

void noteChangesMaybeMissed() {
  Feed& f = feed();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.watch.mayHaveMissed) f.watch.mayHaveMissed();
}

void noteStockLeftByFailure(const Stock& row) {
  Feed& f = feed();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.passedOn.insert_or_assign(row.Symbol, row);
}
