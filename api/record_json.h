// Market records on the wire: a record as a JSON object (every listed field under its key, in
// order, zero values included), and a list query's rows as a JSON list.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "shell/http/http_types.h"
#include "shell/http/json.h"
#include "shell/http/json_real.h"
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

// The record type of a field list.
template <class F>
struct RecordOfField;
template <class R>
struct RecordOfField<Field<R>> {
  using type = R;
};
template <const auto& fields>
using RecordOf = typename RecordOfField<std::remove_cvref_t<decltype(fields[0])>>::type;

// What stands before field I's value: '{' for the first, ',' for the others, then the key
// quoted and its colon; fixed for the list, so copied at a size known here.
template <const auto& fields, std::size_t I>
inline constexpr auto kFieldHead = [] {
  constexpr std::string_view key = fields[I].key;
  std::array<char, key.size() + 4> head{};
  head[0] = I == 0 ? '{' : ',';
  head[1] = '"';
  for (std::size_t i = 0; i < key.size(); ++i) head[2 + i] = key[i];
  head[key.size() + 2] = '"';
  head[key.size() + 3] = ':';
  return head;
}();

template <const auto& fields, std::size_t I>
inline constexpr auto kFieldMember = std::get<fields[I].member.index()>(fields[I].member);

// The most bytes field I of record takes, its head included.
template <const auto& fields, std::size_t I>
std::size_t fieldRoom(const RecordOf<fields>& record) {
  using T = std::remove_cvref_t<decltype(record.*kFieldMember<fields, I>)>;
  std::size_t value = kJsonRealRoom;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    value = kJsonIntegerRoom;
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = jsonStringRoom((record.*kFieldMember<fields, I>).size());
  }
  return kFieldHead<fields, I>.size() + value;
}

// False when field I is a real JSON cannot carry.
template <const auto& fields, std::size_t I>
bool fieldFits(const RecordOf<fields>& record) {
  using T = std::remove_cvref_t<decltype(record.*kFieldMember<fields, I>)>;
  if constexpr (std::is_same_v<T, double>) return std::isfinite(record.*kFieldMember<fields, I>);
  return true;
}

template <const auto& fields, std::size_t I>
char* putField(char* p, const RecordOf<fields>& record) {
  constexpr auto& head = kFieldHead<fields, I>;
  std::memcpy(p, head.data(), head.size());
  p += head.size();
  const auto& value = record.*kFieldMember<fields, I>;
  using T = std::remove_cvref_t<decltype(value)>;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return std::to_chars(p, p + kJsonIntegerRoom, value).ptr;
  } else if constexpr (std::is_same_v<T, double>) {
    return putJsonReal(p, value);
  } else {
    return putJsonString(p, value);
  }
}

// The record as the field-by-field writer above writes it, byte for byte, laid out in room
// made once for the whole object. A real JSON cannot carry goes the field-by-field way, which
// marks the writer failed.
template <const auto& fields>
void writeRecord(JsonWriter& json, const RecordOf<fields>& record) {
  constexpr std::size_t n = std::extent_v<std::remove_reference_t<decltype(fields)>>;
  static_assert(n > 0);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    if (!(fieldFits<fields, I>(record) && ...)) {
      writeRecord(json, record, std::span<const Field<RecordOf<fields>>>(fields));
      return;
    }
    char* p = json.valueRoom((fieldRoom<fields, I>(record) + ... + 1));
    ((p = putField<fields, I>(p, record)), ...);
    *p++ = '}';
    json.endValue(p);
  }(std::make_index_sequence<n>{});
}

// A list's or a refresh's failure: 503 when the database gave no answer in time (the text
// names the deadline), 500 with the engine's text otherwise.
inline Response storeFailureReply(const StoreStatus& failure) {
  if (failure.failure() == StoreFailure::TimedOut) return unavailableReply(failure.text());
  return errorReply(failure.text(), 500);
}

// A lookup's answer when it found no row: 503 with the reason when the database was out of
// reach, 500 with the engine's text when it failed the query otherwise (neither is an answer
// that the row does not exist), else 404 with notFound.
template <class R>
Response lookupMissReply(const Lookup<R>& lookup, std::string_view notFound) {
  if (lookup.outage.ok()) return errorReply(notFound, 404);
  const std::string& text = lookup.outage.text();
  if (lookup.outage.failure() == StoreFailure::Refused) return errorReply(text, 500);
  return unavailableReply(text);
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
