/*
 * Cuts a stream's bytes, in whatever pieces they arrive, into events. feedEvents adds each piece
 * to pending, passes the answer's head once, then hands whole lines to takeLine, which gathers
 * fields until a blank line completes the event. Unfinished input and a half-read event stay in
 * the EventReader, so each stream needs its own.
 */
#include "event_reader.h"

#include <cstdlib>

namespace {

void takeLine(EventReader& reader, std::string_view line, std::vector<StreamEvent>& out) {
  if (line.empty()) {
    if (reader.hasData) {
      if (reader.event.name.empty()) reader.event.name = "message";
      out.push_back(std::move(reader.event));
    }
    reader.event = {};
    reader.hasData = false;
    return;
  }
  if (line.front() == ':') return;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    reader.event.name = value;
  } else if (field == "id") {
    reader.event.id = value;
  } else if (field == "data") {
    // Lines "data: a" and "data: b" give "a", LF, "b"; hasData rather than the text decides, so an
    // empty first line still counts.
    if (reader.hasData) reader.event.data += '\n';
    reader.event.data += value;
    reader.hasData = true;
  }
}

}  // namespace

std::vector<StreamEvent> feedEvents(EventReader& reader, std::string_view bytes) {
  std::vector<StreamEvent> out;
  reader.pending += bytes;
  std::string_view rest = reader.pending;
  if (!reader.headRead) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    reader.headRead = true;
    reader.status = rest.size() > 12 ? std::atoi(rest.data() + 9) : 0;
    rest.remove_prefix(end + 4);
  }
  // Lines end in LF, CR LF or CR; a CR last in what came may be the first half of a CR LF.
  for (;;) {
    const auto end = rest.find_first_of("\r\n");
    if (end == std::string_view::npos) break;
    if (rest[end] == '\r' && end + 1 == rest.size()) break;
    takeLine(reader, rest.substr(0, end), out);
    // Reading one past end stays in range: a CR that is the last byte has already left the loop.
    const bool crlf = rest[end] == '\r' && rest[end + 1] == '\n';
    rest.remove_prefix(end + (crlf ? 2 : 1));
  }
  // rest is a view into pending, so the difference in size is exactly what was consumed; the view
  // must not be used after the erase.
  reader.pending.erase(0, reader.pending.size() - rest.size());
  return out;
}
