// Compact JSON text written straight into the reply buffer, with the escaping and number
// forms clients rely on (shortest round-trip reals, from json_real.h; HTML-safe strings; empty
// lists as null).
//
//   JsonWriter json;
//   auto list = json.beginList();
//   json.beginObject(); json.key("id"); json.integer(1); json.endObject();
//   json.endList(list);            // "[{"id":1}]", or "null" had nothing been added
//
// A real that JSON cannot carry (an infinity, NaN) marks the writer as failed; the text is
// then unusable and failure() names the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class JsonWriter {
 public:
  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void real(double v);
  void string(std::string_view s);

  void beginObject();
  void key(std::string_view k);  // k is written escaped, like any string
  // A key known to need no escaping (the fixed keys of a record: letters, digits, '_'),
  // copied as it stands.
  void plainKey(std::string_view k);
  void endObject();

  // A list is written as null when nothing was added between begin and end.
  std::size_t beginList();
  void endList(std::size_t token);

  // A value laid out by the caller, of at most n bytes: where to write it (after the comma a
  // value in a list or object needs), then endValue with where it ended. For writers of whole
  // records, which make room once instead of once per field.
  char* valueRoom(std::size_t n) { return room(n); }
  void endValue(char* end) {
    done(end);
    needComma_ = true;
  }

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // The text written so far, to be taken once writing is done.
  std::string& text();

 private:
  // At least n bytes to write into at the end of the text, after the comma a value in a
  // list or object needs; done() then marks where the writing ended.
  char* room(std::size_t n);
  void done(char* end) { pos_ = static_cast<std::size_t>(end - out_.data()); }

  // The text is out_[0, pos_); the bytes after it are room not yet written, so values are
  // encoded in place without growing the string piece by piece.
  std::string out_;
  std::size_t pos_ = 0;
  std::string failure_;
  bool needComma_ = false;
};

// Appends s as a JSON string literal (with quotes) to out.
void appendJsonString(std::string& out, std::string_view s);

// The most bytes a string of size bytes takes as a literal, quotes included, and the
// literal of s written at p, which has that room; returns its end.
inline constexpr std::size_t jsonStringRoom(std::size_t size) { return 6 * size + 2; }
char* putJsonString(char* p, std::string_view s);

// The most bytes an integer takes ("-9223372036854775808").
inline constexpr std::size_t kJsonIntegerRoom = 20;

#include <span>
#include <variant>

// One entry of an object built from a key/value map.
struct JsonEntry {
  std::string_view key;
  std::variant<std::int64_t, double, std::string_view> value;
};

// Writes a map object: its keys in ascending byte order, whatever order they come in.
void writeMap(JsonWriter& json, std::span<JsonEntry> entries);
