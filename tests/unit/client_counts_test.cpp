// Counting clients by address: IPv6 clients by their /64, caps per address and in total.
#include "forward/client_counts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondavel::forward {
namespace {

using asio::ip::make_address;

TEST(CountedAddress, IsTheIPv4AddressOrTheIPv6Slash64) {
  struct Case {
    std::string client, counted;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 client of a dual-stack listener
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountedAddress(make_address(c.client)), make_address(c.counted)) << c.client;
  }
}

TEST(ClientCounts, AdmitsWithinBothCapsAndGivesPlacesBack) {
  auto counts = ClientCounts::Create({.perAddress = 2, .total = 3});
  std::vector<ClientCounts::Slot> held;
  // Two addresses of one /64 are one client.
  held.push_back(counts->Take(make_address("2001:db8::1")));
  held.push_back(counts->Take(make_address("2001:db8::2")));
  EXPECT_TRUE(held[0].Admitted() && held[1].Admitted());
  EXPECT_FALSE(counts->Take(make_address("2001:db8::3")).Admitted());
  EXPECT_FALSE(counts->HasRoom(make_address("2001:db8::ffff")));
  // Another /64 has its own cap, until all together are at theirs.
  held.push_back(counts->Take(make_address("2001:db8:0:1::1")));
  EXPECT_TRUE(held[2].Admitted());
  EXPECT_FALSE(counts->Take(make_address("192.0.2.1")).Admitted());
  EXPECT_EQ(counts->Total(), 3u);
  EXPECT_EQ(counts->Of(make_address("2001:db8::9")), 2u);

  held[0].Release();
  held[0].Release();  // twice is harmless
  EXPECT_EQ(counts->Total(), 2u);
  ClientCounts::Slot v4 = counts->Take(make_address("::ffff:192.0.2.1"));
  EXPECT_TRUE(v4.Admitted());
  EXPECT_EQ(counts->Of(make_address("192.0.2.1")), 1u);
  // A moved-from slot gives nothing back; its new owner does.
  ClientCounts::Slot moved = std::move(v4);
  v4 = ClientCounts::Slot();
  EXPECT_EQ(counts->Total(), 3u);
  moved = ClientCounts::Slot();
  held.clear();
  EXPECT_EQ(counts->Total(), 0u);
  EXPECT_EQ(counts->Of(make_address("2001:db8::1")), 0u);
}

}  // namespace
}  // namespace ondavel::forward
