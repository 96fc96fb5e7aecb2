// With the main port's descriptors used up by idle connections, the admin port still answers
// its probes: the main port leaves the last kDescriptorReserve below the open-file limit to
// the rest of the process and takes no more until some come free, new clients waiting in the
// backlog meanwhile. On PostgreSQL /readyz opens its connection then, from the same reserve.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/server/descriptor_reserve.h"
#include "tests/support/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lowers the service's open-file limit to what it holds now, the reserve and room more; why
// not, when it can't be lowered.
std::optional<std::string> leaveRoom(const TestService& svc, int held, int room) {
  const auto limit = static_cast<rlim_t>(held + kDescriptorReserve + room);
  const rlimit low{limit, limit};
  if (::prlimit(svc.pid(), RLIMIT_NOFILE, &low, nullptr) == 0) return std::nullopt;
  return std::string("cannot lower the service's descriptor limit: ") + std::strerror(errno);
}

TEST(DescriptorReserve, WithTheMainPortOutOfDescriptorsTheAdminPortStillAnswers) {
  ServiceOptions o;
  o.adminPort = true;
  // The idle connections all come from one address, and stay while the test looks.
  o.environment = {{"CONN_LIMIT_EXEMPT", "127.0.0.1"}, {"FIRST_BYTE_TIMEOUT", "120"}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int port = svc.port();
  const int admin = svc.adminPort();

  // Room for a few connections beyond what the service holds now and the reserve.
  constexpr int kRoom = 32;
  const int held = openDescriptors(svc.pid());
  ASSERT_GT(held, 0);
  if (auto why = leaveRoom(svc, held, kRoom)) GTEST_SKIP() << *why;

  // More than the room and the reserve together: a main port that took the reserve too would
  // leave the admin port nothing.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kRoom + kDescriptorReserve + 64; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_GE(idle.back()->fd(), 0);
  }
  // The main port has taken all it may.
  for (const auto giveUp = Clock::now() + 10s;
       openDescriptors(svc.pid()) < held + kRoom && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(openDescriptors(svc.pid()), held + kRoom);
  RawConnection waiting(port);
  ASSERT_TRUE(waiting.send("GET /api/stocks HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(waiting.receive(1s, {}).bytes, "") << "the main port still had descriptors";

  for (int round = 0; round < 3; ++round) {
    for (const char* probe : {"/livez", "/readyz"}) {
      SCOPED_TRACE(std::string(probe) + ", round " + std::to_string(round));
      RawConnection conn(admin);
      const HttpReply r = requestOn(conn, probe, 5s);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok\n");
    }
  }
  RawConnection scrape(admin);
  EXPECT_EQ(requestOn(scrape, "/metrics", 5s).status, 200);

  // Once the idle ones go, the client that waited is answered, and new ones are.
  idle.clear();
  bool complete = false;
  const auto answer = waiting.receive(10s, [&complete](std::string_view bytes) {
    return splitReplies(bytes, complete).size() == 1 && complete;
  });
  const auto replies = splitReplies(answer.bytes, complete);
  ASSERT_EQ(replies.size(), 1u) << answer.bytes;
  EXPECT_EQ(replies[0].status, 200);
  RawConnection fresh(port);
  EXPECT_EQ(requestOn(fresh, "/api/stocks", 10s).status, 200);
  EXPECT_EQ(svc.log().find("accept tcp"), std::string::npos) << svc.log();
}

// Streams never end by themselves: however high STREAM_LIMIT, they get half of the main
// port's descriptors at most, and then 503, so the other half still serves reads.
TEST(DescriptorReserve, StreamsTakeAtMostHalfTheMainPortsDescriptorsAndReadsGoOn) {
  ServiceOptions o;
  o.environment = {{"CONN_LIMIT_EXEMPT", "127.0.0.1"}, {"STREAM_LIMIT", "1000000"}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int port = svc.port();
  constexpr int kRoom = 80;
  const int held = openDescriptors(svc.pid());
  ASSERT_GT(held, 0);
  if (auto why = leaveRoom(svc, held, kRoom)) GTEST_SKIP() << *why;
  std::vector<std::unique_ptr<RawConnection>> streams;
  std::string refused;
  while (refused.empty() && streams.size() < kRoom) {
    auto conn = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(conn->send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = conn->receive(10s, [](std::string_view bytes) {
      return bytes.find("\r\n\r\n") != std::string_view::npos;
    });
    ASSERT_NE(head.bytes.find("\r\n\r\n"), std::string::npos)
        << streams.size() << " streams open, then no answer";
    if (head.bytes.starts_with("HTTP/1.1 503")) refused = head.bytes;
    streams.push_back(std::move(conn));
  }
  EXPECT_FALSE(refused.empty()) << "every one of " << streams.size() << " streams admitted";
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
  // With them all open, reads are answered, several at once.
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(std::make_unique<RawConnection>(port));
  for (auto& r : readers) EXPECT_EQ(requestOn(*r, "/api/stocks", 5s).status, 200);
}

}  // namespace
