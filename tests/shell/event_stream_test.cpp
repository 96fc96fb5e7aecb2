#include "shell/http/event_stream.h"

#include <gtest/gtest.h>

namespace {

TEST(EventText, FramesNameIdAndEveryLineOfData) {
  const struct {
    const char* name;
    const char* id;
    const char* data;
    const char* text;
  } cases[] = {
      {"stock", "5-1", R"({"a":1})", "event: stock\nid: 5-1\ndata: {\"a\":1}\n\n"},
      {"", "", "x", "data: x\n\n"},
      {"resync", "", "", "event: resync\ndata:\n\n"},
      // Each kind of line break ends a data line; a client joins them with LF.
      {"", "", "a\nb", "data: a\ndata: b\n\n"},
      {"", "", "a\r\nb", "data: a\ndata: b\n\n"},
      {"", "", "a\rb", "data: a\ndata: b\n\n"},
      {"", "", "a\n\nb", "data: a\ndata:\ndata: b\n\n"},
      {"", "", "a\n", "data: a\ndata:\n\n"},
      {"", "", "a\r", "data: a\ndata:\n\n"},
      // A leading space would be eaten by the client's one-space rule: it is kept by ours.
      {"", "", " lead", "data:  lead\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(eventText(c.name, c.id, c.data), c.text);
  }
}

TEST(EventText, CommentsAndRetries) {
  EXPECT_EQ(commentText(""), ":\n\n");
  EXPECT_EQ(commentText("hi"), ": hi\n\n");
  EXPECT_EQ(retryText(std::chrono::milliseconds(3000)), "retry: 3000\n\n");
  EXPECT_EQ(retryText(std::chrono::milliseconds(0)), "retry: 0\n\n");
}

TEST(EventId, RoundTripsAndRejectsWhatIsNotOurs) {
  const EventId id{1797826313717137, 42};
  EXPECT_EQ(eventIdText(id), "1797826313717137-42");
  const auto back = parseEventId(eventIdText(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->epoch, id.epoch);
  EXPECT_EQ(back->sequence, id.sequence);
  for (const char* bad : {"", "-", "12", "12-", "-3", "1-2-3", "a-1", "1-b", " 1-2", "1-2 ",
                          "+1-2", "99999999999999999999-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseEventId(bad));
  }
}

TEST(EventId, AClientMayHaveMissedEventsUnlessItSawTheLatest) {
  const EventId latest{100, 7};
  const struct {
    std::optional<EventId> seen;
    bool missed;
  } cases[] = {
      {EventId{100, 7}, false},
      {EventId{100, 6}, true},
      {EventId{100, 0}, true},
      {EventId{100, 8}, true},  // from the future: not this process's numbering after all
      {EventId{99, 7}, true},   // another epoch: another process, or this one before a restart
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayHaveMissed(c.seen, latest), c.missed);
  }
}

}  // namespace
