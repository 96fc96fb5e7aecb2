// The change stream through HAProxy (deploy/haproxy.cfg) in front of three processes on one
// database: streams dealt to any process hear the refreshes stored through any other, and
// when a process stops, its streams are told to retry, come back through the balancer to
// the others and are told to resync.
#include <gtest/gtest.h>


#include <array>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/fleet/balancer.h"
#include "tests/fleet/fleet_processes.h"
#include "tests/support/event_stream_client.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

TEST(FleetStream, StreamsHearEveryProcessAndMoveToTheOthersWhenTheirsStops) {
  if (!haveHaproxy()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
  FleetProcesses fleet("fleet_stream");
  ASSERT_NO_FATAL_FAILURE(fleet.start());
  auto& procs = fleet.procs;
  const auto lb = startBalancer(fleet.ports, {{"REFRESH_LIMIT", "1000000"}});
  ASSERT_NE(lb, nullptr);

  // Round robin deals the six among the three processes.
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(std::make_unique<Stream>(lb->port()));
    ASSERT_TRUE(streams.back()->readOpening()) << streams.back()->got;
  }
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(httpGet(lb->port(), "/api/refresh/F" + std::to_string(n)).status, 200);
  }
  for (auto& s : streams) {
    ASSERT_TRUE(s->readEvents("stock", 3)) << s->got;
  }

  // The first process stops: its streams end with a last retry, the others stay open.
  procs[0]->signal(SIGTERM);
  ASSERT_TRUE(procs[0]->waitExit(20s).has_value()) << procs[0]->log();
  // Its two streams closed once HAProxy has passed their closes on; one of the others that
  // closed too would miss the refresh below.
  const auto closedStreams = [&] {
    std::size_t n = 0;
    for (auto& s : streams) {
      if (!s->closed) s->readUntil([](const auto&) { return false; }, 20ms);
      n += s->closed ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return closedStreams() >= 2; }, 10s, 0ms))
      << closedStreams() << " streams closed";
  std::size_t moved = 0;
  for (auto& s : streams) {
    if (!s->closed) continue;
    ++moved;
    const auto blocks = s->blocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_FALSE(blocks.back().retry.empty()) << s->got;
    const std::string lastId = blocks[blocks.size() - 2].id;
    // Reconnected as a browser would: another process cannot vouch for the id.
    s = std::make_unique<Stream>(lb->port(), "Last-Event-ID: " + lastId + "\r\n");
    ASSERT_TRUE(s->readEvents("resync", 1)) << s->got;
  }
  EXPECT_EQ(moved, 2u);
  ASSERT_EQ(httpGet(lb->port(), "/api/refresh/F4").status, 200);
  for (auto& s : streams) {
    ASSERT_TRUE(s->readUntil([](const auto& blocks) {
      return !blocks.empty() && symbolOf(blocks.back().data) == "F4";
    })) << s->got;
  }
}

}  // namespace
