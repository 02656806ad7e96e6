// Who gets the monitor when many rule requests wait: addresses take turns, requests whose clients
// left are dropped unasked, waiting requests are bounded, refused ports are not asked again at once,
// and a removal that is no longer needed costs no session.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/fake_monitor.hpp"
#include "support/log_capture.hpp"
#include "qemu/hostfwd.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using net::Proto;
using Slot = std::shared_ptr<std::optional<std::optional<qemu::RuleUse>>>;

std::string AddOf(int port) { return "hostfwd_add tcp::" + std::to_string(port) + "-20.20.20.21:" + std::to_string(port); }

class TurnsTest : public ::testing::Test {
 protected:
  TurnsTest() { monitor.SetReplyDelay(30ms); }

  Slot Ask(int port, std::string owner, std::function<lease::Presence()> present = {}) {
    return Spawn(io, hostfwd->Acquire(Proto::Tcp, port, "20.20.20.21", lease::Requester{{}, asio::ip::make_address(owner), std::move(present)}));
  }
  bool AllDone(const std::vector<Slot>& slots) {
    return RunUntil(io, [&] { return std::ranges::all_of(slots, [](const Slot& s) { return s->has_value(); }); }, 20s);
  }
  std::size_t PositionOf(const std::string& command) {
    auto commands = monitor.Commands();
    return static_cast<std::size_t>(std::ranges::find(commands, command) - commands.begin());
  }

  FakeMonitor monitor;
  asio::io_context io;
  LogCapture logs;
  std::shared_ptr<qemu::QemuHostFwd> hostfwd = std::move(*qemu::NewQemuHostFwdService(io.get_executor(), 2s));
};

// One address with many new ports waiting and another with one: the other's is served at the next
// turn, not after the whole queue of the first; each address's own requests keep their order.
TEST_F(TurnsTest, AddressesTakeTurnsAtTheMonitor) {
  std::vector<Slot> slots;
  for (int port = 3001; port <= 3010; ++port) slots.push_back(Ask(port, "192.0.2.1"));
  slots.push_back(Ask(4001, "192.0.2.2"));
  slots.push_back(Ask(4002, "192.0.2.2"));
  slots.push_back(Ask(5001, "192.0.2.3"));
  ASSERT_TRUE(AllDone(slots));
  for (const auto& s : slots) EXPECT_TRUE(**s);
  // 3001 had the monitor at once; then each address in the order it first waited.
  const std::vector<std::string> head{AddOf(3001), AddOf(3002), AddOf(4001), AddOf(5001), AddOf(3003), AddOf(4002),
                                      AddOf(3004)};
  const auto commands = monitor.Commands();
  ASSERT_EQ(commands.size(), slots.size());
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 7), head);
  EXPECT_EQ(monitor.Overlaps(), 0);
}

// Clients that named a new port and left while its request waited cost no monitor session; a
// request with one client still there among gone ones is made.
TEST_F(TurnsTest, RequestWhoseClientsAllLeftIsDroppedBeforeTheMonitor) {
  auto busy = Ask(3000, "192.0.2.1");  // has the monitor while the rest wait
  auto gone = [] { return lease::Presence::Gone; };
  auto there = [] { return lease::Presence::There; };
  std::vector<Slot> left;
  for (int port = 3001; port <= 3005; ++port) left.push_back(Ask(port, "192.0.2.1", gone));
  auto mixed = Ask(3006, "192.0.2.1", gone);
  auto stays = Ask(3006, "192.0.2.1", there);  // the same port: joins the request
  ASSERT_TRUE(AllDone({busy, mixed, stays}));
  ASSERT_TRUE(AllDone(left));
  for (const auto& s : left) EXPECT_FALSE(**s);
  EXPECT_TRUE(**stays);
  EXPECT_EQ(monitor.Commands(), (std::vector<std::string>{AddOf(3000), AddOf(3006)}));
  EXPECT_EQ(monitor.Connections(), 2);

  // A client that left while the monitor was free at once still had its turn: nothing waited.
  auto alone = Ask(3007, "192.0.2.1", gone);
  ASSERT_TRUE(AllDone({alone}));
  EXPECT_EQ(PositionOf(AddOf(3007)), 2u);
}

// A client that sent its header and ended its input may be a one-way client still reading: it keeps
// its turn, unless its address has more requests waiting behind it (a header-and-leave flood).
TEST_F(TurnsTest, ClientThatOnlyEndedItsInputKeepsItsTurnUnlessItsAddressHasMoreWaiting) {
  auto busy = Ask(3000, "192.0.2.1");
  auto ended = [] { return lease::Presence::InputEnded; };
  std::vector<Slot> flood;
  for (int port = 3001; port <= 3003; ++port) flood.push_back(Ask(port, "192.0.2.1", ended));
  auto oneWay = Ask(4001, "192.0.2.2", ended);
  flood.push_back(busy);
  flood.push_back(oneWay);
  ASSERT_TRUE(AllDone(flood));
  EXPECT_TRUE(**oneWay);
  EXPECT_FALSE(**flood[0]);
  EXPECT_FALSE(**flood[1]);
  EXPECT_TRUE(**flood[2]) << "the last of its address had nobody behind it";
  EXPECT_EQ(monitor.Commands(), (std::vector<std::string>{AddOf(3000), AddOf(4001), AddOf(3003)}));
}

// A one-way client that joins another address's request is judged by its own address's requests,
// not by the other's: kept when its address has nothing else waiting, dropped when it has.
TEST_F(TurnsTest, JoinedOneWayClientIsJudgedByItsOwnAddress) {
  auto ended = [] { return lease::Presence::InputEnded; };
  auto gone = [] { return lease::Presence::Gone; };
  struct Case {
    const char* what;
    const char* joiner;
    bool joinerHasMore;  // the joiner's address has another request waiting
    bool made;
  } cases[] = {
      {"a lone one-way client behind a flooding address", "192.0.2.2", false, true},
      {"a flooding one-way client behind a quiet address", "192.0.2.1", true, false},
  };
  int port = 3100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 192.0.2.1 floods when the joiner is another address; 192.0.2.3 owns the request quietly otherwise.
    const std::string owner = c.joinerHasMore ? "192.0.2.3" : "192.0.2.1";
    auto busy = Ask(++port, "192.0.2.9");
    const int shared = ++port;
    auto first = Ask(shared, owner, gone);  // asked, then left
    std::vector<Slot> behind;
    if (!c.joinerHasMore) behind.push_back(Ask(++port, owner, ended));
    auto joined = Ask(shared, c.joiner, ended);
    if (c.joinerHasMore) behind.push_back(Ask(++port, c.joiner, ended));
    std::vector<Slot> all = behind;
    all.insert(all.end(), {busy, first, joined});
    ASSERT_TRUE(AllDone(all));
    EXPECT_EQ(joined->value().has_value(), c.made);
    EXPECT_EQ(std::ranges::count(monitor.Commands(), AddOf(shared)), c.made ? 1 : 0);
  }
}

TEST_F(TurnsTest, WaitingRequestsAreBoundedPerAddressAndInTotal) {
  hostfwd->SetTurnCaps({.perOwner = 2, .total = 3});
  auto busy = Ask(3000, "192.0.2.1");
  struct Case {
    int port;
    std::string owner;
    bool waits;  // false: refused at once, without the monitor
  } cases[] = {
      {3001, "192.0.2.1", true}, {3002, "192.0.2.1", true}, {3003, "192.0.2.1", false},  // its two are waiting
      {4001, "192.0.2.2", true}, {5001, "192.0.2.3", false},                               // three wait in all
  };
  std::vector<Slot> slots;
  for (const auto& c : cases) slots.push_back(Ask(c.port, c.owner));
  // The refused ones end without waiting for anything.
  ASSERT_TRUE(RunUntil(io, [&] { return slots[2]->has_value() && slots[4]->has_value(); }, 5s));
  EXPECT_FALSE(busy->has_value());
  slots.push_back(busy);
  ASSERT_TRUE(AllDone(slots));
  const auto commands = monitor.Commands();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].port);
    EXPECT_EQ(slots[i]->value().has_value(), cases[i].waits);
    EXPECT_EQ(std::ranges::count(commands, AddOf(cases[i].port)), cases[i].waits ? 1 : 0);
  }
  // Room again once they are served.
  auto later = Ask(3003, "192.0.2.1");
  ASSERT_TRUE(AllDone({later}));
  EXPECT_TRUE(**later);
}

// A port QEMU refused, or whose target the guest refused, is answered at once for a short while,
// then asked again.
TEST_F(TurnsTest, RefusedPortIsAnsweredWithoutTheMonitorForAWhile) {
  monitor.SetReplyDelay(0ms);
  hostfwd->SetRefusalHold(1500ms);
  monitor.SetHandler([](const std::string& line) {
    if (line.starts_with("info")) return FakeMonitor::Ok("");
    if (line.find(":0-") != std::string::npos || line.find("::0-") != std::string::npos) {
      return FakeMonitor::Ok("Invalid host forwarding rule '" + line.substr(12) + "' (Bad host port)\r\n");
    }
    if (line.find("tcp::7001-") != std::string::npos || line.find(":0-20.20.20.21:7001") != std::string::npos) {
      return FakeMonitor::Ok("Could not set up host forwarding rule '" + line.substr(12) + "'\r\n");
    }
    return FakeMonitor::Ok(line.starts_with("hostfwd_remove") ? "host forwarding rule removed\r\n" : "");
  });
  // The guest refuses 7002: the only use ends unanswered and the rule is removed.
  auto served = Await(io, hostfwd->Acquire(Proto::Tcp, 7002, "20.20.20.21"));
  ASSERT_TRUE(served);
  hostfwd->Release(*served, lease::TargetEnd::Unanswered);
  ASSERT_TRUE(RunUntil(io, [&] { return !logs.LinesWithMessage("hostfwd rule removed").empty(); }, 5s));

  struct Case {
    std::string name;
    int port;
  } cases[] = {{"guest port 0", 0}, {"held host port, no fallback", 7001}, {"guest refused", 7002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.port != 7002) {
      EXPECT_FALSE(Await(io, hostfwd->Acquire(Proto::Tcp, c.port, "20.20.20.21")));
    }
    const int sessions = monitor.Connections();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Await(io, hostfwd->Acquire(Proto::Tcp, c.port, "20.20.20.21")));
    if (std::chrono::steady_clock::now() - start < 1s) {
      EXPECT_EQ(monitor.Connections(), sessions);
    }
  }
  // Once the hold has passed the monitor is asked again, and a guest service that started meanwhile is reached.
  RunUntil(io, [] { return false; }, 1600ms);
  const int sessions = monitor.Connections();
  EXPECT_TRUE(Await(io, hostfwd->Acquire(Proto::Tcp, 7002, "20.20.20.21")));
  EXPECT_EQ(monitor.Connections(), sessions + 1);
  EXPECT_FALSE(Await(io, hostfwd->Acquire(Proto::Tcp, 7001, "20.20.20.21")));
  EXPECT_EQ(monitor.Connections(), sessions + 2);
}

// A removal whose rule a client took while it waited for its turn never connects to the monitor.
TEST_F(TurnsTest, RemovalNoLongerNeededCostsNoSession) {
  auto first = Await(io, hostfwd->Acquire(Proto::Tcp, 7101, "20.20.20.21"));
  ASSERT_TRUE(first);
  auto busy = Ask(3000, "192.0.2.1");  // holds the monitor
  ASSERT_TRUE(RunUntil(io, [&] { return monitor.Commands().size() == 2; }, 5s));
  hostfwd->Release(*first, lease::TargetEnd::Unanswered);  // the removal waits for its turn...
  auto again = Ask(7101, "192.0.2.2");                  // ...and a client takes the rule meanwhile
  ASSERT_TRUE(AllDone({busy, again}));
  ASSERT_TRUE(**again);
  hostfwd->Release(***again, lease::TargetEnd::Answered);
  RunUntil(io, [] { return false; }, 200ms);
  EXPECT_EQ(monitor.Connections(), 2);
  EXPECT_EQ(std::ranges::count(monitor.Commands(), "hostfwd_remove tcp::7101"), 0);
  EXPECT_TRUE(hostfwd->Forwarded(net::Proto::Tcp, 7101));
}

}  // namespace
}  // namespace ondavel::testing
