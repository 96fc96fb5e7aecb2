// Reads a text/event-stream answer as it arrives off the socket, the way a browser's
// EventSource does: the answer's head, then each event its blank line dispatches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct StreamEvent {
  std::string name;  // "message" when the event named none
  std::string id;
  std::string data;  // the data lines joined by LF
};

// One stream's reading so far. The answer carries no chunked framing (the service closes the
// connection at the stream's end), so the body is the event text as it is.
struct EventReader {
  std::string pending;  // bytes not yet making a whole head or a whole line
  bool headRead = false;
  int status = 0;       // the answer's, once its head is read
  StreamEvent event;    // the event whose lines are being read
  bool hasData = false;
};

// Takes the bytes next read off the stream; returns the events they complete, in order.
// Comments and retry lines dispatch nothing; an event without a data line is dropped.
std::vector<StreamEvent> feedEvents(EventReader& reader, std::string_view bytes);
