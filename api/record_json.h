// Market records on the wire: a record as a JSON object (every listed field under its key, in
// order, zero values included), and a list query's rows as a JSON list.
#pragma once

#include <span>
#include <variant>

#include "shell/http/http_types.h"
#include "shell/http/json.h"
#include "shell/http/reply.h"
#include "store/queries.h"
#include "store/records.h"

// True when every key is written as it stands in JSON, so writeRecord may copy it.
template <class R, std::size_t N>
consteval bool plainKeys(const Field<R> (&fields)[N]) {
  for (const Field<R>& f : fields) {
    for (char c : f.key) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_';
      if (!plain) return false;
    }
  }
  return true;
}
static_assert(plainKeys(kStockFields) && plainKeys(kKLineFields) &&
              plainKeys(kIndicatorFields) && plainKeys(kFinancialsFields));

template <class R>
void writeRecord(JsonWriter& json, const R& record, std::span<const Field<R>> fields) {
  json.beginObject();
  for (const Field<R>& f : fields) {
    json.plainKey(f.key);
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            json.integer(record.*member);
          } else if constexpr (std::is_same_v<T, double>) {
            json.real(record.*member);
          } else {
            json.string(record.*member);
          }
        },
        f.member);
  }
  json.endObject();
}

template <class R, std::size_t N>
void writeRecord(JsonWriter& json, const R& record, const Field<R> (&fields)[N]) {
  writeRecord(json, record, std::span<const Field<R>>(fields));
}

// A list's or a refresh's failure: 503 when the database gave no answer in time (the text
// names the deadline), 500 with the engine's text otherwise.
inline Response storeFailureReply(const StoreStatus& failure) {
  if (failure.failure() == StoreFailure::TimedOut) return unavailableReply(failure.text());
  return errorReply(failure.text(), 500);
}

// A lookup's answer when it found no row: 503 with the reason when the database was out of
// reach (an outage is not an answer that the row does not exist), else 404 with notFound.
template <class R>
Response lookupMissReply(const Lookup<R>& lookup, std::string_view notFound) {
  if (!lookup.outage.ok()) return unavailableReply(lookup.outage.text());
  return errorReply(notFound, 404);
}

// Runs a list query and answers its rows as a JSON list, each written by write(json, row) as
// it is read; null when there are none. A query that can't be run, or fails part-way,
// answers with storeFailureReply rather than a list that silently stops short.
//
//   co_return co_await listReply<Stock>(
//       [](const OnRow<Stock>& onRow) { return listStocks(onRow); },
//       [](JsonWriter& json, const Stock& row) { ... });
template <class R, class Query, class Write>
Reply listReply(Query query, Write write) {
  JsonWriter json;
  const auto list = json.beginList();
  const StoreStatus status = co_await query(OnRow<R>([&](const R& row) { write(json, row); }));
  if (!status.ok()) co_return storeFailureReply(status);
  json.endList(list);
  co_return jsonReply(std::move(json));
}
