// Which host port the registry hands out, and which rules it keeps: the loopback fallback for a
// held host port, the bound on rules and the removal of rules nobody is served by.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/async_run.hpp"
#include "support/fake_monitor.hpp"
#include "support/log_capture.hpp"
#include "qemu/hostfwd.hpp"
#include "qemu/usernet.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using net::Proto;

const std::string kHeader =
    "Hub -1 (n0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n";

TEST(Usernet, ReadsHostForwardRowsAsQemuPrintsThem) {
  const std::string usernet = kHeader +
                              "  TCP[HOST_FORWARD]  15       127.0.0.1 35935     20.20.20.21    22     0     0\r\n"
                              "  TCP[HOST_FORWARD]  14               *    80     20.20.20.21    80     0     0\r\n"
                              "  TCP[ESTABLISHED]   19       127.0.0.1 35935     20.20.20.21    22     0     0\r\n"
                              "  UDP[236 sec]       21        10.0.2.15 5353       10.0.2.3    53     0     0\r\n"
                              "  UDP[HOST_FORWARD]  17               *  5353     20.20.20.21  5353     0     0\r\n"
                              "  UDP[HOST_FORWARD]  16       127.0.0.1 47163     20.20.20.21    53     0     0\r\n";
  using R = qemu::UsernetRule;
  EXPECT_EQ(qemu::ParseUsernetRules(usernet),
            (std::vector<R>{{Proto::Tcp, "127.0.0.1", 35935, "20.20.20.21", 22},
                            {Proto::Tcp, "*", 80, "20.20.20.21", 80},
                            {Proto::Udp, "*", 5353, "20.20.20.21", 5353},
                            {Proto::Udp, "127.0.0.1", 47163, "20.20.20.21", 53}}));

  struct Case {
    Proto proto;
    std::string guest;
    int port;
    int hostPort;  // 0: no row
  } cases[] = {
      {Proto::Tcp, "20.20.20.21", 22, 35935}, {Proto::Tcp, "20.20.20.21", 80, 80},
      {Proto::Udp, "20.20.20.21", 53, 47163}, {Proto::Udp, "20.20.20.21", 22, 0},
      {Proto::Tcp, "20.20.20.21", 5353, 0},   {Proto::Tcp, "20.20.20.22", 80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(net::Name(c.proto)) + " " + c.guest + ":" + std::to_string(c.port));
    auto found = qemu::FindRuleTo(usernet, c.proto, c.guest, c.port);
    EXPECT_EQ(found ? found->hostPort : 0, c.hostPort);
  }
  // Only the rule on the given host address.
  EXPECT_EQ(qemu::FindRuleTo(usernet, Proto::Tcp, "20.20.20.21", 22, "127.0.0.1").value_or(R{}).hostPort, 35935);
  EXPECT_FALSE(qemu::FindRuleTo(usernet, Proto::Tcp, "20.20.20.21", 80, "127.0.0.1"));
  EXPECT_EQ(qemu::FindRuleTo(usernet, Proto::Udp, "20.20.20.21", 5353, "*").value_or(R{}).hostPort, 5353);
  EXPECT_TRUE(qemu::ParseUsernetRules(kHeader).empty());
  EXPECT_TRUE(qemu::ParseUsernetRules("").empty());
  EXPECT_TRUE(qemu::ParseUsernetRules("  TCP[HOST_FORWARD]  14  *  99999  20.20.20.21  80  0  0\r\n").empty());
}

// QEMU's rule table as far as the registry sees it: designed rules fail on held host ports, a
// loopback rule with port 0 gets the next free port, removals take rules away.
class FakeQemuRules {
 public:
  std::set<int> held;  // host ports other programs hold

  std::string operator()(const std::string& line) {
    std::lock_guard lock(mu_);
    std::smatch m;
    static const std::regex designed(R"(hostfwd_add (tcp|udp)::(\d+)-20\.20\.20\.21:(\d+))");
    static const std::regex loopback(R"(hostfwd_add (tcp|udp):127\.0\.0\.1:0-20\.20\.20\.21:(\d+))");
    static const std::regex remove(R"(hostfwd_remove (tcp|udp):([\d.]+)?:(\d+))");
    if (std::regex_match(line, m, designed)) {
      const int port = std::stoi(m[2]);
      if (held.contains(port) || taken(port)) return couldNot(line.substr(12));
      rules_.push_back({m[1], "*", port, std::stoi(m[3])});
      return FakeMonitor::Ok();
    }
    if (std::regex_match(line, m, loopback)) {
      rules_.push_back({m[1], "127.0.0.1", nextPort_++, std::stoi(m[2])});
      return FakeMonitor::Ok();
    }
    if (std::regex_match(line, m, remove)) {
      const std::string addr = m[2].matched ? m[2].str() : "*";
      for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->proto == m[1] && it->addr == addr && it->hostPort == std::stoi(m[3])) {
          rules_.erase(it);
          return FakeMonitor::Ok("host forwarding rule for " + line.substr(15) + " removed\r\n");
        }
      }
      return FakeMonitor::Ok("host forwarding rule for " + line.substr(15) + " not found\r\n");
    }
    if (line == "info usernet") {
      std::string text = kHeader;
      for (const auto& r : rules_) {
        text += "  " + std::string(r.proto == "tcp" ? "TCP" : "UDP") + "[HOST_FORWARD]  14  " + r.addr + " " +
                std::to_string(r.hostPort) + "  20.20.20.21  " + std::to_string(r.guestPort) + "  0  0\r\n";
      }
      return FakeMonitor::Ok(text);
    }
    return FakeMonitor::Ok("unknown command\r\n");
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return rules_.size();
  }
  // A rule QEMU has that this registry never asked for (an operator's, or an earlier run's).
  void Preset(std::string proto, std::string addr, int hostPort, int guestPort) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(proto), std::move(addr), hostPort, guestPort});
  }
  // QEMU started again: no rule of before is left.
  void Restart() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  bool Lists(const std::string& proto, const std::string& addr, int hostPort) const {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(rules_, [&](const Rule& r) {
      return r.proto == proto && r.addr == addr && r.hostPort == hostPort;
    });
  }

 private:
  struct Rule {
    std::string proto, addr;
    int hostPort, guestPort;
  };
  bool taken(int port) const {
    for (const auto& r : rules_) {
      if (r.addr == "*" && r.hostPort == port) return true;
    }
    return false;
  }
  static std::string couldNot(const std::string& rule) {
    return FakeMonitor::Ok("Could not set up host forwarding rule '" + rule + "'\r\n");
  }
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  int nextPort_ = 40001;
};

// A socket of another program bound at addr:port (listening when TCP); -1 when the port is taken.
int OtherProgramAt(Proto proto, const std::string& addr, int port) {
  const int fd = socket(AF_INET, (proto == Proto::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (proto == Proto::Tcp && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// QEMU started again has none of the rules the registry remembers, and another program may have
// taken a remembered rule's host port meanwhile: the registry must find that out before it hands
// the port to a relay, and have the rule made again.
TEST(RestartedQemu, RememberedRuleIsCheckedBeforeAUseIsHandedOut) {
  struct Case {
    std::string name;
    Proto proto;
    int port;
    bool guestPortHeld;  // a host program has the guest's port number: the rule is a loopback one
  } cases[] = {
      {"tcp rule on every address", Proto::Tcp, 8080, false},
      {"tcp loopback rule", Proto::Tcp, 2222, true},
      {"udp rule on every address", Proto::Udp, 5353, false},
      {"udp loopback rule", Proto::Udp, 53, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proto(net::Name(c.proto));
    ListeningQemu qemu;
    FakeMonitor monitor{[&](const std::string& line) { return qemu(line); }};
    asio::io_context io;
    auto hostfwd = *qemu::NewQemuHostFwdService(io.get_executor(), 400ms);
    const int hostProgram = c.guestPortHeld ? OtherProgramAt(c.proto, "0.0.0.0", c.port) : -1;
    auto first = Await(io, hostfwd->Acquire(c.proto, c.port, "20.20.20.21"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(qemu.Holds(proto, first->hostPort));
    hostfwd->Release(*first, lease::TargetEnd::Answered);

    qemu.Restart();
    const int other = OtherProgramAt(c.proto, "127.0.0.1", first->hostPort);
    ASSERT_GE(other, 0);
    const auto asked = monitor.Commands().size();
    auto again = Await(io, hostfwd->Acquire(c.proto, c.port, "20.20.20.21"));
    ASSERT_TRUE(again);
    EXPECT_NE(again->hostPort, first->hostPort) << "handed the port another program now has";
    EXPECT_TRUE(qemu.Holds(proto, again->hostPort));
    EXPECT_GT(monitor.Commands().size(), asked);
    EXPECT_EQ(hostfwd->HostPort(c.proto, c.port), again->hostPort);
    hostfwd->Release(*again, lease::TargetEnd::Answered);
    close(other);
    if (hostProgram >= 0) close(hostProgram);
  }
}

class HostRulesTest : public ::testing::Test {
 protected:
  explicit HostRulesTest(std::size_t maxRules = qemu::kMaxRules)
      : hostfwd(*qemu::NewQemuHostFwdService(io.get_executor(), 400ms, maxRules)) {}

  std::optional<qemu::RuleUse> Acquire(Proto proto, int port) {
    return Await(io, hostfwd->Acquire(proto, port, "20.20.20.21"));
  }
  // Acquires and releases at once, as a relay that ended the given way.
  std::optional<int> Use(Proto proto, int port, lease::TargetEnd end = lease::TargetEnd::Answered) {
    auto use = Acquire(proto, port);
    if (!use) return std::nullopt;
    hostfwd->Release(*use, end);
    return use->hostPort;
  }
  std::vector<std::string> CommandsSince(std::size_t from) {
    auto all = monitor.Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  void Settle() {  // lets spawned removals finish
    RunUntil(io, [] { return false; }, 100ms);
  }

  FakeQemuRules qemu;
  FakeMonitor monitor{[this](const std::string& line) { return qemu(line); }};
  asio::io_context io;
  LogCapture logs;
  std::unique_ptr<qemu::QemuHostFwd> hostfwd;
};

TEST_F(HostRulesTest, HeldHostPortIsReachedThroughALoopbackPortQemuPicks) {
  qemu.held = {22, 53};
  struct Case {
    Proto proto;
    int port;
    int hostPort;
    std::vector<std::string> commands;
  } cases[] = {
      {Proto::Tcp, 22, 40001,
       {"hostfwd_add tcp::22-20.20.20.21:22", "info usernet", "hostfwd_add tcp:127.0.0.1:0-20.20.20.21:22",
        "info usernet"}},
      {Proto::Udp, 53, 40002,
       {"hostfwd_add udp::53-20.20.20.21:53", "info usernet", "hostfwd_add udp:127.0.0.1:0-20.20.20.21:53",
        "info usernet"}},
      {Proto::Tcp, 80, 80, {"hostfwd_add tcp::80-20.20.20.21:80"}},
      // Already made: no monitor exchange at all.
      {Proto::Tcp, 22, 40001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(net::Name(c.proto)) + " " + std::to_string(c.port));
    const auto before = monitor.Commands().size();
    EXPECT_EQ(Use(c.proto, c.port), c.hostPort);
    EXPECT_EQ(hostfwd->HostPort(c.proto, c.port), c.hostPort);
    EXPECT_EQ(CommandsSince(before), c.commands);
  }
  EXPECT_EQ(hostfwd->HostForwardInfo().tcp, (std::vector<int>{22, 80}));  // guest ports
  EXPECT_EQ(qemu::RulesReport(hostfwd->Rules()),
            "== host forwards (guest port -> host address)\n"
            "tcp 22 -> 127.0.0.1:40001 (0 in use)\n"
            "tcp 80 -> *:80 (0 in use)\n"
            "udp 53 -> 127.0.0.1:40002 (0 in use)\n\n");
}

TEST_F(HostRulesTest, RestartedServiceReusesTheRulesQemuKept) {
  qemu.held = {22};
  ASSERT_EQ(Use(Proto::Tcp, 22), 40001);
  ASSERT_EQ(Use(Proto::Tcp, 80), 80);

  // A new registry, as after a restart of the service; QEMU still has both rules.
  auto restarted = *qemu::NewQemuHostFwdService(io.get_executor(), 400ms);
  const auto before = monitor.Commands().size();
  auto loop = Await(io, restarted->Acquire(Proto::Tcp, 22, "20.20.20.21"));
  auto designed = Await(io, restarted->Acquire(Proto::Tcp, 80, "20.20.20.21"));
  ASSERT_TRUE(loop && designed);
  EXPECT_EQ(loop->hostPort, 40001);
  EXPECT_EQ(designed->hostPort, 80);
  EXPECT_EQ(CommandsSince(before),
            (std::vector<std::string>{"hostfwd_add tcp::22-20.20.20.21:22", "info usernet",
                                      "hostfwd_add tcp::80-20.20.20.21:80", "info usernet"}));
  EXPECT_EQ(qemu.Count(), 2u);

  // Nobody answers on either: the designed rule is surely the service's and goes; the loopback rule
  // cannot be told from an operator's and stays.
  restarted->Release(*loop, lease::TargetEnd::Unanswered);
  restarted->Release(*designed, lease::TargetEnd::Unanswered);
  Settle();
  EXPECT_EQ(CommandsSince(before + 4), std::vector<std::string>{"hostfwd_remove tcp::80"});
  EXPECT_TRUE(qemu.Lists("tcp", "127.0.0.1", 40001));
  EXPECT_EQ(restarted->HostPort(Proto::Tcp, 22), 40001);
}

// A rule QEMU lists for a refused port is dialled where QEMU listens for it; one on an address the
// service cannot reach is left alone and the loopback fallback made instead.
TEST_F(HostRulesTest, ListedRuleIsDialledOnTheAddressItListensOn) {
  ASSERT_EQ(std::system("ip addr replace 192.0.2.9/32 dev lo"), 0);
  struct Case {
    std::string listedAddr;
    int listedPort;
    int guestPort;
    std::string dialled;  // host address and port handed out
    bool ours;
  } cases[] = {
      {"127.0.0.1", 2222, 22, "127.0.0.1:2222", false},
      {"*", 8888, 2080, "127.0.0.1:8888", false},
      {"127.0.0.2", 7777, 2122, "127.0.0.2:7777", false},
      {"192.0.2.9", 7777, 2222, "192.0.2.9:7777", false},
      {"198.51.100.7", 7777, 2322, "127.0.0.1:40001", true},  // not an address of this host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listedAddr);
    qemu.held.insert(c.guestPort);
    qemu.Preset("tcp", c.listedAddr, c.listedPort, c.guestPort);
    auto use = Acquire(Proto::Tcp, c.guestPort);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->hostAddr.to_string() + ":" + std::to_string(use->hostPort), c.dialled);
    hostfwd->Release(*use, lease::TargetEnd::Unknown);
    auto rules = hostfwd->Rules();
    auto rule = std::ranges::find_if(rules, [&](const qemu::RuleInfo& r) { return r.guestPort == c.guestPort; });
    ASSERT_NE(rule, rules.end());
    EXPECT_EQ(rule->ours, c.ours);
  }
}

// Where QEMU listens for the rules known now: what tells a datagram of QEMU's own socket from a
// client's. Every rule of the latest table read counts, rules not made here too (an operator's); a
// rule removed since does not.
TEST_F(HostRulesTest, KnowsWhereQemuListensForTheRulesItKnows) {
  qemu.held = {53};
  qemu.Preset("udp", "*", 6353, 54);
  qemu.Preset("udp", "127.0.0.2", 6000, 54);
  ASSERT_EQ(Use(Proto::Udp, 5353), 5353);
  EXPECT_FALSE(hostfwd->ListensAt(Proto::Udp, asio::ip::make_address("127.0.0.1"), 6353)) << "no table read yet";
  auto unserved = Acquire(Proto::Udp, 7001);
  ASSERT_TRUE(unserved);
  ASSERT_EQ(Use(Proto::Udp, 53), 40001);  // the designed rule refused: the table is read
  ASSERT_EQ(Use(Proto::Tcp, 8080), 8080);
  hostfwd->Release(*unserved, lease::TargetEnd::Unanswered);
  Settle();  // removed again
  ASSERT_FALSE(qemu.Lists("udp", "*", 7001));
  auto gone = Acquire(Proto::Udp, 7002);
  ASSERT_TRUE(gone);
  hostfwd->Release(*gone, lease::TargetEnd::Gone);  // QEMU restarted without it

  struct Case {
    Proto proto;
    std::string addr;
    int port;
    bool listens;
  } cases[] = {
      {Proto::Udp, "127.0.0.2", 5353, true},         {Proto::Udp, "192.0.2.1", 5353, true},
      {Proto::Udp, "::ffff:127.0.0.1", 5353, true},  {Proto::Udp, "127.0.0.1", 40001, true},
      {Proto::Udp, "127.0.0.2", 40001, false},       {Proto::Udp, "127.0.0.1", 53, false},
      {Proto::Udp, "127.0.0.1", 8080, false},        {Proto::Tcp, "127.0.0.1", 8080, true},
      {Proto::Udp, "127.0.0.1", 7001, false},        {Proto::Udp, "127.0.0.1", 7002, false},
      {Proto::Udp, "127.0.0.2", 6353, true},         {Proto::Udp, "192.0.2.1", 6353, true},
      {Proto::Tcp, "127.0.0.1", 6353, false},        {Proto::Udp, "127.0.0.2", 6000, true},
      {Proto::Udp, "127.0.0.1", 6000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(net::Name(c.proto)) + " " + c.addr + ":" + std::to_string(c.port));
    EXPECT_EQ(hostfwd->ListensAt(c.proto, asio::ip::make_address(c.addr), c.port), c.listens);
  }
}

// A rule QEMU lost (its dial refused) is no longer among the service's: a loopback rule that a QEMU
// started again lists at the same host port is someone else's, used but never removed.
TEST_F(HostRulesTest, RuleQemuLostIsNotTakenForOursAtItsPortLater) {
  qemu.held = {22};
  auto first = Acquire(Proto::Tcp, 22);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->hostPort, 40001);
  qemu.Restart();
  qemu.Preset("tcp", "127.0.0.1", 40001, 22);  // an operator's, at the port QEMU picked before
  hostfwd->Release(*first, lease::TargetEnd::Gone);

  auto again = Acquire(Proto::Tcp, 22);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hostPort, 40001);
  EXPECT_EQ(qemu::RulesReport(hostfwd->Rules()),
            "== host forwards (guest port -> host address)\n"
            "tcp 22 -> 127.0.0.1:40001 (1 in use, not made here)\n\n");
  const auto before = monitor.Commands().size();
  hostfwd->Release(*again, lease::TargetEnd::Unanswered);
  Settle();
  EXPECT_EQ(CommandsSince(before), std::vector<std::string>{});
  EXPECT_TRUE(qemu.Lists("tcp", "127.0.0.1", 40001));
}

// The rule table failing to come right after a loopback rule was added leaves the rule in QEMU at a
// port not read: the next table shows it, and it is the service's, removed like any of its own.
TEST_F(HostRulesTest, LoopbackRuleWhosePortWasNotReadStaysOurs) {
  qemu.held = {22};
  bool added = false;
  monitor.SetRawHandler([&](const std::string& line) {
    if (added && line == "info usernet") {
      monitor.SetRawHandler({});
      return FakeMonitor::Reply{R"({"error": {"class": "GenericError", "desc": "table lost"}})" "\r\n"};
    }
    added = added || line.starts_with("hostfwd_add tcp:127.0.0.1:0-");
    return FakeMonitor::Reply{qemu(line) + "\r\n"};
  });
  EXPECT_FALSE(Acquire(Proto::Tcp, 22));
  ASSERT_TRUE(qemu.Lists("tcp", "127.0.0.1", 40001));

  auto use = Acquire(Proto::Tcp, 22);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->hostPort, 40001);
  EXPECT_EQ(qemu::RulesReport(hostfwd->Rules()),
            "== host forwards (guest port -> host address)\n"
            "tcp 22 -> 127.0.0.1:40001 (1 in use)\n\n");
  const auto before = monitor.Commands().size();
  hostfwd->Release(*use, lease::TargetEnd::Unanswered);
  Settle();
  EXPECT_EQ(CommandsSince(before), std::vector<std::string>{"hostfwd_remove tcp:127.0.0.1:40001"});
  EXPECT_EQ(qemu.Count(), 0u);
}

TEST_F(HostRulesTest, LoopbackRuleQemuDoesNotListIsAFailure) {
  monitor.SetHandler([](const std::string& line) {
    if (line.starts_with("info")) return FakeMonitor::Ok(kHeader);
    if (line.find("127.0.0.1:0") != std::string::npos) return FakeMonitor::Ok();
    return FakeMonitor::Ok("Could not set up host forwarding rule 'tcp::22-20.20.20.21:22'\r\n");
  });
  EXPECT_FALSE(Use(Proto::Tcp, 22));
  auto failure = logs.WaitForMessage("failed to execute hostfwd_add");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Field("error"), "Could not set up host forwarding rule 'tcp::22-20.20.20.21:22'");
}

class BoundedRulesTest : public HostRulesTest {
 protected:
  BoundedRulesTest() : HostRulesTest(3) {}
};

TEST_F(BoundedRulesTest, NewPortTakesTheRuleIdleLongestNeverOneInUse) {
  qemu.held = {22};
  auto busy = Acquire(Proto::Tcp, 1000);  // a live relay: never removed
  ASSERT_TRUE(busy);
  ASSERT_TRUE(Use(Proto::Tcp, 22));   // loopback rule, idle longest of the idle ones
  ASSERT_TRUE(Use(Proto::Udp, 1002));
  ASSERT_TRUE(Use(Proto::Tcp, 1000)); // used again: its last use is the newest

  struct Case {
    Proto proto;
    int port;
    std::string removed;
  } cases[] = {
      {Proto::Tcp, 2001, "hostfwd_remove tcp:127.0.0.1:40001"},
      {Proto::Tcp, 2002, "hostfwd_remove udp::1002"},
      {Proto::Udp, 2003, "hostfwd_remove tcp::2001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    const auto before = monitor.Commands().size();
    ASSERT_TRUE(Use(c.proto, c.port));
    auto commands = CommandsSince(before);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], c.removed);
    EXPECT_TRUE(commands[1].starts_with("hostfwd_add"));
    EXPECT_EQ(qemu.Count(), 3u);
  }
  EXPECT_TRUE(hostfwd->Forwarded(net::Proto::Tcp, 1000));
  EXPECT_FALSE(hostfwd->Forwarded(net::Proto::Tcp, 22));
  auto removed = logs.WaitForMessage("hostfwd rule removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Field("rule"), "tcp:127.0.0.1:40001");
  EXPECT_EQ(removed->Field("reason"), "idle");

  // The removed port is simply made again by its next client.
  EXPECT_EQ(Use(Proto::Tcp, 22), 40002);
  hostfwd->Release(*busy, lease::TargetEnd::Unknown);
}

// An operator's rule (QEMU started with hostfwd=tcp:127.0.0.1:2222-:22) looks like the service's own
// loopback rule: it is used, but neither an unanswered use nor the bound ever removes it.
TEST_F(BoundedRulesTest, RuleTheServiceDidNotMakeIsNeverRemovedNorCounted) {
  qemu.held = {22};
  qemu.Preset("tcp", "127.0.0.1", 2222, 22);
  ASSERT_EQ(Use(Proto::Tcp, 22, lease::TargetEnd::Unanswered), 2222);  // the guest closed at once
  Settle();
  // Three rules of its own fit beside it; a fourth takes the room of the idlest of its own.
  for (int port : {1001, 1002, 1003, 1004}) ASSERT_TRUE(Use(Proto::Tcp, port));
  std::vector<std::string> removals;
  std::ranges::copy_if(monitor.Commands(), std::back_inserter(removals),
                       [](const std::string& c) { return c.starts_with("hostfwd_remove"); });
  EXPECT_EQ(removals, std::vector<std::string>{"hostfwd_remove tcp::1001"});
  EXPECT_TRUE(qemu.Lists("tcp", "127.0.0.1", 2222));
  EXPECT_EQ(Use(Proto::Tcp, 22), 2222);
  EXPECT_EQ(qemu::RulesReport(hostfwd->Rules()),
            "== host forwards (guest port -> host address)\n"
            "tcp 22 -> 127.0.0.1:2222 (0 in use, not made here)\n"
            "tcp 1002 -> *:1002 (0 in use)\n"
            "tcp 1003 -> *:1003 (0 in use)\n"
            "tcp 1004 -> *:1004 (0 in use)\n\n");
}

TEST_F(BoundedRulesTest, EveryRuleInUseRefusesTheNewPort) {
  std::vector<qemu::RuleUse> uses;
  for (int port : {1001, 1002, 1003}) uses.push_back(*Acquire(Proto::Tcp, port));
  const auto before = monitor.Commands().size();
  EXPECT_FALSE(Acquire(Proto::Udp, 53));
  EXPECT_EQ(CommandsSince(before), std::vector<std::string>{});
  auto refusal = logs.WaitForMessage("no room for another hostfwd rule");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Field("error"), "every host forwarding rule is in use");

  // One use ends: its rule makes room for the next request.
  hostfwd->Release(uses[1], lease::TargetEnd::Answered);
  EXPECT_TRUE(Acquire(Proto::Udp, 53));
  EXPECT_FALSE(hostfwd->Forwarded(net::Proto::Tcp, 1002));
}

// Flows from many source ports that nobody answers would hold every rule until they are swept.
TEST_F(BoundedRulesTest, FlowsNeverAnsweredGiveTheirRuleBackWhenRoomIsNeeded) {
  int revoked = 0;
  auto answered = Await(io, hostfwd->Acquire(Proto::Udp, 5353, "20.20.20.21", [&] { ++revoked; }));
  ASSERT_TRUE(answered);
  hostfwd->MarkAnswered(*answered);
  auto relay = Acquire(Proto::Tcp, 80);  // a relay gives no way to end it early
  auto scan = Await(io, hostfwd->Acquire(Proto::Udp, 30001, "20.20.20.21", [&] { ++revoked; }));
  ASSERT_TRUE(relay && scan);

  const auto before = monitor.Commands().size();
  ASSERT_TRUE(Acquire(Proto::Udp, 30002));
  EXPECT_EQ(revoked, 1);
  auto commands = CommandsSince(before);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], "hostfwd_remove udp::30001");
  EXPECT_TRUE(hostfwd->Forwarded(net::Proto::Udp, 5353));
  EXPECT_TRUE(hostfwd->Forwarded(net::Proto::Tcp, 80));
  hostfwd->Release(*scan, lease::TargetEnd::Unknown);  // the revoked flow ends later: nothing more happens
  EXPECT_TRUE(hostfwd->Forwarded(net::Proto::Udp, 30002));

  // Now every rule has an answered or unrevocable use.
  EXPECT_FALSE(Acquire(Proto::Udp, 30003));
  EXPECT_EQ(revoked, 1);
}

TEST_F(HostRulesTest, RuleOfAPortNobodyAnswersOnIsRemovedAgain) {
  qemu.held = {22};
  struct Case {
    std::string name;
    Proto proto;
    int port;
    bool answeredBefore;  // an earlier use was answered
    bool otherLive;       // another use is still live when this one ends
    std::string removal;  // empty: the rule stays
  } cases[] = {
      {"unserved tcp", Proto::Tcp, 7001, false, false, "hostfwd_remove tcp::7001"},
      {"unserved udp", Proto::Udp, 7002, false, false, "hostfwd_remove udp::7002"},
      {"unserved loopback", Proto::Tcp, 22, false, false, "hostfwd_remove tcp:127.0.0.1:40001"},
      {"served before (a reset burst)", Proto::Tcp, 7003, true, false, ""},
      {"other relay live", Proto::Tcp, 7004, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answeredBefore) {
      ASSERT_TRUE(Use(c.proto, c.port, lease::TargetEnd::Answered));
    }
    auto other = c.otherLive ? Acquire(c.proto, c.port) : std::nullopt;
    auto use = Acquire(c.proto, c.port);
    ASSERT_TRUE(use);
    const auto before = monitor.Commands().size();
    hostfwd->Release(*use, lease::TargetEnd::Unanswered);
    Settle();
    auto commands = CommandsSince(before);
    if (c.removal.empty()) {
      EXPECT_EQ(commands, std::vector<std::string>{});
      EXPECT_TRUE(hostfwd->HostPort(c.proto, c.port));
    } else {
      EXPECT_EQ(commands, std::vector<std::string>{c.removal});
      EXPECT_FALSE(hostfwd->HostPort(c.proto, c.port));
    }
    if (other) hostfwd->Release(*other, lease::TargetEnd::Unknown);
  }
}

TEST_F(HostRulesTest, ClientThatComesWhileARemovalWaitsKeepsTheRule) {
  ASSERT_TRUE(Use(Proto::Tcp, 7001));
  monitor.SetReplyDelay(50ms);
  auto first = Acquire(Proto::Tcp, 7101);  // made on a slow monitor
  ASSERT_TRUE(first);
  hostfwd->Release(*first, lease::TargetEnd::Unanswered);  // the removal now waits for the monitor...
  auto second = Acquire(Proto::Tcp, 7101);              // ...and a client takes the rule meanwhile
  ASSERT_TRUE(second);
  Settle();
  EXPECT_TRUE(hostfwd->Forwarded(net::Proto::Tcp, 7101));
  hostfwd->Release(*second, lease::TargetEnd::Answered);
  auto commands = monitor.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "hostfwd_remove tcp::7101"), 0);
}

// Guest ports kept off the host's network: every rule on 127.0.0.1 at a port QEMU picks, and a
// restarted service takes up the rules QEMU kept instead of adding more.
TEST_F(HostRulesTest, LoopbackRulesOnlyWhenAsked) {
  auto loopbackOnly = [&] {
    return std::make_unique<qemu::QemuHostFwd>(
        io.get_executor(), std::move(*qemu::NewSocketQmp(io.get_executor(), "tcp", protocol::MonitorAddress(), 400ms)),
        qemu::kMaxRules, true);
  };
  hostfwd = loopbackOnly();
  EXPECT_EQ(Use(Proto::Tcp, 80), 40001);
  EXPECT_EQ(Use(Proto::Udp, 53), 40002);
  EXPECT_EQ(monitor.Commands(),
            (std::vector<std::string>{"info usernet", "hostfwd_add tcp:127.0.0.1:0-20.20.20.21:80", "info usernet",
                                      "info usernet", "hostfwd_add udp:127.0.0.1:0-20.20.20.21:53", "info usernet"}));
  EXPECT_FALSE(Use(Proto::Tcp, protocol::kMonitorPort));  // still excluded

  hostfwd = loopbackOnly();
  const auto before = monitor.Commands().size();
  EXPECT_EQ(Use(Proto::Tcp, 80), 40001);
  EXPECT_EQ(CommandsSince(before), std::vector<std::string>{"info usernet"});
  EXPECT_EQ(qemu.Count(), 2u);
  EXPECT_EQ(qemu::RulesReport(hostfwd->Rules()),
            "== host forwards (guest port -> host address)\n"
            "tcp 80 -> 127.0.0.1:40001 (0 in use, not made here)\n\n");
}

// A client that comes once the removal has been sent must not get the host port that is going: the
// rule is made again for it after the removal, whether the rule was unanswered or made room for another.
TEST_F(BoundedRulesTest, ClientThatComesWhileTheRemovalIsSentHasTheRuleMadeAgain) {
  struct Case {
    std::string name;
    int port;
    bool evicted;  // removed to make room rather than unanswered
  } cases[] = {{"unanswered", 7201, false}, {"idle, evicted for a new port", 7202, true}};
  // Whether the client comes just before or just after the removal's answer, it must not be refused
  // for the guest's refusal here: that is another behaviour.
  hostfwd->SetRefusalHold(std::chrono::seconds(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Use(Proto::Tcp, c.port, c.evicted ? lease::TargetEnd::Answered : lease::TargetEnd::Unanswered));
    monitor.SetReplyDelay(200ms);
    const auto before = monitor.Commands().size();
    std::optional<std::optional<qemu::RuleUse>> newPort;
    if (c.evicted) {
      // Every other rule is newer: the new port takes this one's room.
      ASSERT_TRUE(Use(Proto::Tcp, c.port + 1000));
      ASSERT_TRUE(Use(Proto::Tcp, c.port + 2000));
      asio::co_spawn(io, hostfwd->Acquire(Proto::Tcp, c.port + 3000, "20.20.20.21"),
                     [&](std::exception_ptr, std::optional<qemu::RuleUse> u) { newPort = u; });
    }
    const std::string removal = "hostfwd_remove tcp::" + std::to_string(c.port);
    ASSERT_TRUE(RunUntil(io, [&] {
      auto since = CommandsSince(before);
      return std::ranges::find(since, removal) != since.end();
    }, 5s));
    auto use = Acquire(Proto::Tcp, c.port);  // while the removal waits for its answer
    ASSERT_TRUE(use);
    ASSERT_TRUE(RunUntil(io, [&] {
      auto removed = logs.LinesWithMessage("hostfwd rule removed");
      return std::ranges::any_of(removed, [&](const LogLine& l) { return l.Field("rule") == removal.substr(15); });
    }, 5s));
    EXPECT_TRUE(qemu.Lists("tcp", "*", use->hostPort)) << "handed a host port QEMU no longer forwards";
    EXPECT_EQ(hostfwd->HostPort(Proto::Tcp, c.port), use->hostPort);
    hostfwd->Release(*use, lease::TargetEnd::Answered);
    if (c.evicted) {
      ASSERT_TRUE(RunUntil(io, [&] { return newPort.has_value(); }, 5s));
      EXPECT_TRUE(*newPort);
    }
    monitor.SetReplyDelay(0ms);
    Settle();
  }
}

}  // namespace
}  // namespace ondavel::testing
