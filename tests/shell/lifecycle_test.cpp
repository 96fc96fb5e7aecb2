#include "shell/server/lifecycle.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// The stop's look at the idle connections: only one that has been quiet long enough and has
// nothing waiting is closed; one whose next request is arriving, or that went idle a moment
// ago, is left to be served.
TEST(IdleConnections, OnlyThoseQuietLongEnoughWithNothingWaitingAreClosed) {
  const struct {
    const char* name;
    bool requestArriving;
    std::chrono::milliseconds quiet;
    bool closed;
  } cases[] = {
      {"quiet long enough, nothing waiting", false, 0ms, true},
      {"a request arriving", true, 0ms, false},
      {"idle for less than the quiet time", false, 3600s, false},
      {"a request arriving and idle for less", true, 3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    bool closed = false;
    {
      const IdleConnection idle(fds[0], [&closed] { closed = true; });
      if (c.requestArriving) {
        ASSERT_EQ(::write(fds[1], "G", 1), 1);
      }
      closeIdleConnections(c.quiet);
    }
    EXPECT_EQ(closed, c.closed);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Each connection is judged on its own, and one whose guard has gone is not looked at.
TEST(IdleConnections, EachIsJudgedOnItsOwnAndAGoneOneIsLeftOut) {
  int quiet[2];
  int busy[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, quiet), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, busy), 0);
  int quietClosed = 0;
  int busyClosed = 0;
  int goneClosed = 0;
  {
    const IdleConnection first(quiet[0], [&] { ++quietClosed; });
    { const IdleConnection gone(quiet[0], [&] { ++goneClosed; }); }
    const IdleConnection second(busy[0], [&] { ++busyClosed; });
    ASSERT_EQ(::write(busy[1], "GET", 3), 3);
    closeIdleConnections(0ms);
  }
  closeIdleConnections(0ms);  // nothing is left to close
  EXPECT_EQ(quietClosed, 1);
  EXPECT_EQ(busyClosed, 0);
  EXPECT_EQ(goneClosed, 0);
  for (int fd : {quiet[0], quiet[1], busy[0], busy[1]}) ::close(fd);
}

}  // namespace
