// Server-Sent Events on the wire (the HTML standard's text/event-stream): the lines of an
// event, a comment, a retry, and the event ids the stream orders its events by.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kEventStreamType = "text/event-stream";

// "event: <name>", "id: <id>" (each left out when empty), then one "data: " line per line of
// data (split on CR LF, CR or LF, as a client joins them again with LF), and the blank line
// that dispatches it. Empty data still gets its "data:" line: a client drops an event
// without one. name and id must not hold a line break (they are ours, never a client's).
std::string eventText(std::string_view name, std::string_view id, std::string_view data);
// ": <text>" and the blank line: clients ignore it, proxies and the TCP connection see bytes.
std::string commentText(std::string_view text);
// "retry: <milliseconds>": how long a client waits before it connects again.
std::string retryText(std::chrono::milliseconds wait);

// Where an event stands in the order of the events published. A process numbers its events
// from 1 within its epoch (when it started, in microseconds): ids of one epoch compare by
// sequence, and an id of another epoch, from a process that is gone or another process of
// the fleet, tells nothing of what this process published.
struct EventId {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
};

// "<epoch>-<sequence>", in decimal.
std::string eventIdText(const EventId& id);
// The id a client sends back in Last-Event-ID; none when it is not one of ours.
std::optional<EventId> parseEventId(std::string_view text);
// True when a client whose last event was lastSeen (none: it sent an id not ours) may have
// missed events, this process having published up to latest: anything but latest itself.
bool mayHaveMissed(const std::optional<EventId>& lastSeen, const EventId& latest);
