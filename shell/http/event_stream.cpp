/*
 * Builds the text of a server-sent event stream and converts event ids to and from their
 * epoch-sequence form. eventText, commentText and retryText each return a block closed by a blank
 * line. No state is kept between calls.
 */
#include "shell/http/event_stream.h"

#include <charconv>

namespace {

void appendLine(std::string& out, std::string_view field, std::string_view value) {
  out += field;
  out += ':';
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  out += '\n';
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Name and id are written as they come, so neither may contain a line break; only data is split,
// one data line for each of its lines. Empty data still gives a bare "data:" line.
std::string eventText(std::string_view name, std::string_view id, std::string_view data) {
  std::string out;
  out.reserve(name.size() + id.size() + data.size() + 32);
  if (!name.empty()) appendLine(out, "event", name);
  if (!id.empty()) appendLine(out, "id", id);
  for (;;) {
    const auto end = data.find_first_of("\r\n");
    appendLine(out, "data", data.substr(0, end));
    if (end == std::string_view::npos) break;
    // A CR and LF pair is one break: taken as two, it would add an empty data line between its
    // neighbours.
    const bool crlf = data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n';
    data.remove_prefix(end + (crlf ? 2 : 1));
  }
  out += '\n';
  return out;
}

std::string commentText(std::string_view text) {
  std::string out = ":";
  if (!text.empty()) {
    out += ' ';
    out += text;
  }
  out += "\n\n";
  return out;
}

std::string retryText(std::chrono::milliseconds wait) {
  std::string out = "retry: ";
  // A negative wait becomes 0, as the unsigned cast would turn it into a huge number.
  appendNumber(out, static_cast<std::uint64_t>(wait.count() < 0 ? 0 : wait.count()));
  out += "\n\n";
  return out;
}

std::string eventIdText(const EventId& id) {
  std::string out;
  appendNumber(out, id.epoch);
  out += '-';
  appendNumber(out, id.sequence);
  return out;
}

std::optional<EventId> parseEventId(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto epoch = parseNumber(text.substr(0, dash));
  const auto sequence = parseNumber(text.substr(dash + 1));
  if (!epoch || !sequence) return std::nullopt;
  return EventId{*epoch, *sequence};
}

// Any difference counts, even a sequence above the latest: when the latest is 7-5, only a last
// seen 7-5 gives false.
bool mayHaveMissed(const std::optional<EventId>& lastSeen, const EventId& latest) {
  return !lastSeen || lastSeen->epoch != latest.epoch || lastSeen->sequence != latest.sequence;
}
