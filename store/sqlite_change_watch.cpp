#include "store/sqlite_change_watch.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "store/change_feed.h"
#include "store/query_columns.h"
#include "store/sqlite_db.h"
#include "store/sqlite_row.h"
#include "store/sqlite_statements.h"

namespace {

// Changes whenever another connection, of this process or another, has
// committed to the file since this connection last asked: one read of the
// file's header, no table touched.
std::optional<std::int64_t> dataVersion() {
  SqliteStatement st = SqliteStatement::forReading("PRAGMA data_version");
  if (!st || st.step() != SqliteStep::Row) return std::nullopt;
  const std::int64_t version = sqlite3_column_int64(st.handle(), 0);
  st.reset();
  return version;
}

// Indicator ids only grow (AUTOINCREMENT): what is past the highest seen is
// new, found by the primary key alone.
std::optional<std::int64_t> highestIndicatorId() {
  SqliteStatement st = SqliteStatement::forReading("SELECT COALESCE(MAX(id), 0) FROM indicators");
  if (!st || st.step() != SqliteStep::Row) return std::nullopt;
  const std::int64_t id = sqlite3_column_int64(st.handle(), 0);
  st.reset();
  return id;
}

struct NewDays {
  std::vector<std::string> symbols;
  std::int64_t highestId = 0;
};

std::optional<NewDays> symbolsWithDaysAfter(std::int64_t id) {
  SqliteStatement st = SqliteStatement::forReading(
      "SELECT symbol, MAX(id) FROM indicators WHERE id > ? GROUP BY symbol");
  if (!st) return std::nullopt;
  st.bind(1, id);
  NewDays found{{}, id};
  SqliteStep step;
  while ((step = st.step()) == SqliteStep::Row) {
    const auto* text = sqlite3_column_text(st.handle(), 0);
    if (text != nullptr) found.symbols.emplace_back(reinterpret_cast<const char*>(text));
    found.highestId = std::max<std::int64_t>(found.highestId, sqlite3_column_int64(st.handle(), 1));
  }
  st.reset();
  if (step == SqliteStep::Error) return std::nullopt;
  return found;
}

void passOnStock(const std::string& symbol) {
  SqliteStatement st = SqliteStatement::forReading(kSqliteFindStock);
  if (!st) return;
  st.bind(1, symbol);
  Stock row;
  const bool found =
      st.step() == SqliteStep::Row && readRow(st, std::span<const Field<Stock>>(kStockFields), row);
  st.reset();
  if (found) noteStockStored(row);
}

void watchLoop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any tick;
  std::optional<std::int64_t> version = dataVersion();
  std::optional<std::int64_t> seen = highestIndicatorId();
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      tick.wait_for(lock, stop, kSqliteChangePoll, [] { return false; });
    }
    if (stop.stop_requested()) return;
    const std::optional<std::int64_t> now = dataVersion();
    if (!now || (version && *now == *version && seen)) continue;
    if (!seen) {
      // The file could not be read at start (locked, or replaced under us):
      // from now on.
      seen = highestIndicatorId();
      version = now;
      continue;
    }
    const std::optional<NewDays> found = symbolsWithDaysAfter(*seen);
    // Unread (the file locked past the timeout): the same question at the next
    // tick.
    if (!found) continue;
    version = now;
    seen = found->highestId;
    if (found->symbols.empty()) {
      // A file put in place of the old one numbers its rows from its own
      // highest id.
      if (const auto highest = highestIndicatorId(); highest && *highest < *seen) seen = highest;
    }
    for (const std::string& symbol : found->symbols) passOnStock(symbol);
  }
}

}  // namespace

void startSqliteChangeWatch() {
  // Lives as long as the process: the service ends with _Exit, a test's process
  // with exit.
  static std::jthread watcher(watchLoop);
}
