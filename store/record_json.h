// Writes a market record as a JSON object: every listed field under its key, in order,
// zero values included.
#pragma once

#include <span>
#include <variant>

#include "shell/json.h"
#include "store/records.h"

template <class R>
void writeRecord(JsonWriter& json, const R& record, std::span<const Field<R>> fields) {
  json.beginObject();
  for (const Field<R>& f : fields) {
    json.key(f.key);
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
