// The caps on connections without sockets: client addresses and exempt ranges as the
// settings write them, and the counts behind the caps, taken on one thread and given back on
// many.
#include "shell/server/connection_limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/server/client_address.h"

namespace {

// Text that does not parse is reported as a failure, but the test goes on with a default address,
// so a failure here can bring further ones after it.
ClientAddress address(const char* text) {
  const auto parsed = parseClientAddress(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(ClientAddress{});
}

TEST(ClientAddress, AnIPv4AddressIsItsIPv4MappedFormAndNothingElseParses) {
  EXPECT_EQ(address("10.1.2.3"), address("::ffff:10.1.2.3"));
  EXPECT_EQ(address("10.1.2.3"), mappedAddress({10, 1, 2, 3}));
  EXPECT_NE(address("::1"), address("127.0.0.1"));
  EXPECT_EQ(address("fd00::2"), address("fd00:0:0:0:0:0:0:2"));
  // Ports, brackets, prefixes, spaces and zones are not part of an address. The last item is a
  // full eight-group address with a ninth group behind it.
  for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4:80",
                          "[::1]", "::1/128", " 1.2.3.4", "fe80::1%lo",
                          "0000:0000:0000:0000:0000:0000:0000:0000:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseClientAddress(bad).has_value());
  }
}

TEST(AddressRanges, ListsOfAddressesAndCidrRangesMatchWhatTheyCover) {
  const struct {
    const char* list;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  } cases[] = {
      {"", {}, {"127.0.0.1", "::1"}},
      {"  ", {}, {"127.0.0.1"}},
      {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255", "::a00:1"}},
      {"192.168.4.0/22", {"192.168.4.1", "192.168.7.255"}, {"192.168.8.0", "192.168.3.255"}},
      {"::ffff:10.0.0.0/104", {"10.9.9.9"}, {"11.0.0.0"}},
      {"fd00::/8", {"fd00::2", "fdff::1"}, {"fe00::1", "10.0.0.1"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "fd00::1"}},
      {"0.0.0.0/0, ::/0", {"1.2.3.4", "::1"}, {}},
      {" 10.0.0.1 ,::1 ", {"10.0.0.1", "::1"}, {"10.0.0.2"}},
      {"10.0.0.1/32", {"10.0.0.1"}, {"10.0.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<AddressRange> ranges;
    // No value means the whole list was read. An empty or blank list is read too and covers
    // nothing.
    ASSERT_EQ(parseAddressRanges(c.list, ranges), std::nullopt);
    for (const char* in : c.inside) EXPECT_TRUE(inRanges(ranges, address(in))) << in;
    for (const char* out : c.outside) EXPECT_FALSE(inRanges(ranges, address(out))) << out;
  }
}

TEST(AddressRanges, TheFirstBadItemIsNamed) {
  const struct {
    const char* list;
    const char* bad;
  } cases[] = {
      {"localhost", "localhost"},
      {"10.0.0.1/8", "10.0.0.1/8"},  // host bits set: a typo would exempt the whole network
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"fd00::/129", "fd00::/129"},
      {"::ffff:10.0.0.0/8", "::ffff:10.0.0.0/8"},  // an IPv6 prefix: host bits set
      {"10.0.0.0/", "10.0.0.0/"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"/8", "/8"},
      {"127.0.0.1,,::1", ""},
      {"127.0.0.1,", ""},
      {"::1, nope, alsono", "nope"},
      {"127.0.0.1;::1", "127.0.0.1;::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<AddressRange> ranges;
    // The expected text is wrapped in an optional because an empty item is named by an empty
    // string, which must not compare equal to the no value of success.
    EXPECT_EQ(parseAddressRanges(c.list, ranges), std::optional<std::string>(c.bad));
  }
}

TEST(ConnectionCounts, EachAddressHasItsCapTheExemptNoneAndTheTotalItsOwn) {
  std::vector<AddressRange> exempt;
  ASSERT_EQ(parseAddressRanges("10.0.0.0/8", exempt), std::nullopt);
  ConnectionCounts counts;
  // Zero switches a cap off: here there is no total, and below no cap per address.
  const ListenerLimits perAddress{.perAddress = 2, .exempt = exempt, .total = 0};
  std::vector<ConnectionSlot> held;
  for (const char* from : {"192.0.2.1", "192.0.2.1", "::ffff:192.0.2.2", "192.0.2.2"}) {
    auto slot = admitConnection(counts, perAddress, address(from));
    ASSERT_TRUE(slot.has_value()) << from;
    // A slot holds its place only while it lives. Left in the loop variable, it would give the
    // place back at the end of each pass and no cap would fill.
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admitConnection(counts, perAddress, address("192.0.2.1")).has_value());
  EXPECT_FALSE(admitConnection(counts, perAddress, address("::ffff:192.0.2.2")).has_value());
  for (int i = 0; i < 10; ++i) {
    auto slot = admitConnection(counts, perAddress, address("10.1.1.1"));
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }
  // A refusal takes nothing: once one goes, one more comes in.
  held.erase(held.begin());
  EXPECT_TRUE(admitConnection(counts, perAddress, address("192.0.2.1")).has_value());

  ConnectionCounts adminCounts;
  const ListenerLimits total{.perAddress = 0, .exempt = {}, .total = 3};
  std::vector<ConnectionSlot> admin;
  for (const char* from : {"192.0.2.1", "192.0.2.1", "192.0.2.9"}) {
    auto slot = admitConnection(adminCounts, total, address(from));
    ASSERT_TRUE(slot.has_value());
    admin.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admitConnection(adminCounts, total, address("192.0.2.10")).has_value());
  admin.pop_back();
  EXPECT_TRUE(admitConnection(adminCounts, total, address("192.0.2.10")).has_value());
}

// Taken on the accepting thread, given back on the threads that served them, many at once
// (run under TSan by tests/sanitize.sh): afterwards every address has its whole cap again.
TEST(ConnectionCounts, SlotsGivenBackOnOtherThreadsAllComeBack) {
  constexpr unsigned kCap = 50;
  constexpr int kAddresses = 40;
  ConnectionCounts counts;
  // The total is 50 * 40 = 2000, just what the addresses may hold together, so the last slot of a
  // round fills both kinds of cap at once.
  const ListenerLimits limits{.perAddress = kCap, .exempt = {}, .total = kCap * kAddresses};
  const auto from = [](int i) { return mappedAddress({192, 0, 2, static_cast<std::uint8_t>(i)}); };
  // The later rounds are the check: one slot lost in a round makes an admission of the next one
  // fail.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<ConnectionSlot>> perThread(8);
    for (unsigned n = 0; n < kCap; ++n) {
      for (int a = 0; a < kAddresses; ++a) {
        auto slot = admitConnection(counts, limits, from(a));
        ASSERT_TRUE(slot.has_value()) << "round " << round << ", address " << a << ", " << n;
        // Adding the address number to the turn spreads the slots of each address over all eight
        // threads, 250 slots to a thread, so that threads give back places of the same address at
        // the same time.
        perThread[(n + static_cast<unsigned>(a)) % perThread.size()].push_back(std::move(*slot));
      }
    }
    EXPECT_FALSE(admitConnection(counts, limits, from(0)).has_value());
    std::vector<std::thread> threads;
    for (auto& slots : perThread) threads.emplace_back([&slots] { slots.clear(); });
    // The joins must come before the round ends: the threads work on perThread by reference, and
    // the next round counts on every place being back.
    for (auto& t : threads) t.join();
  }
}

}  // namespace
