// The admin port's room: which connection gives way, as connections start and stop waiting.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/server/admin_room.h"

namespace {

// Connections named by letter, each closing by noting its name.
struct Waiting {
  std::vector<std::unique_ptr<std::optional<WaitingConnection>>> guards;
  std::string closed;

  void wait(char name) {
    guards.push_back(std::make_unique<std::optional<WaitingConnection>>());
    guards.back()->emplace([this, name] { closed += name; });
  }
  void stop(std::size_t which) { guards[which]->reset(); }
};

TEST(AdminRoom, TheLongestWaitingGivesWayFirstAndOnesNoLongerWaitingNever) {
  const struct {
    const char* steps;  // a letter: that connection waits; a digit: the n-th to wait stops;
                        // '!': the longest waiting is closed
    const char* closed;
    bool lastFound;  // whether the last '!' found one
  } cases[] = {
      {"abc!!", "ab", true},
      {"abc!!!!", "abc", false},
      {"abc1!!", "ac", true},  // b's request came whole
      {"abc0!", "b", true},    // the oldest stopped: the next is the longest waiting
      {"abc2!!!", "ab", false},
      {"ab!0!", "ab", true},   // a closed, then its session ends: b is next
      {"ab0a!!", "ba", true},  // one that waits again goes last
      {"!", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Waiting w;
    bool found = false;
    for (const char* s = c.steps; *s != '\0'; ++s) {
      if (*s == '!') {
        found = closeLongestWaiting();
      } else if (*s >= '0' && *s <= '9') {
        w.stop(static_cast<std::size_t>(*s - '0'));
      } else {
        w.wait(*s);
      }
    }
    EXPECT_EQ(w.closed, c.closed);
    EXPECT_EQ(found, c.lastFound);
    // What is left goes with the test's guards; none stays listed for the next case.
  }
  EXPECT_FALSE(closeLongestWaiting());
}

}  // namespace
