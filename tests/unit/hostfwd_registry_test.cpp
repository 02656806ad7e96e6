// The host-forward registry and the forwarders' callback against a scripted in-test monitor.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "app/host_forward_callback.hpp"
#include "protocol.hpp"
#include "support/async_run.hpp"
#include "support/fake_monitor.hpp"
#include "support/log_capture.hpp"
#include "qemu/hostfwd.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits the wait for one monitor response, not the connection attempt, which has its own limit of
// about three seconds. It must stay well above the 20ms reply delay used below.
constexpr auto kShortTimeout = 400ms;

// Gives each test its own registry, log capture and io_context. A test starts the monitor itself,
// so leaving it out is how an unreachable one is tested.
class HostFwdTest : public ::testing::Test {
 protected:
  // Whether the callback hands out a lease (given back at once).
  asio::awaitable<bool> Ask(std::string_view network, int port, std::string vmAddr = "20.20.20.21") {
    // ProtoNamed's result is dereferenced unchecked, so network must be "tcp" or "udp" here. The
    // callback is a temporary that lives until the whole co_await expression is done.
    auto lease = co_await QemuHMPServiceCallback(hostfwd, std::move(vmAddr))(*net::ProtoNamed(network), port, nullptr);
    // The lease dies with this coroutine without any end having been reported to it, which leaves
    // the rule in place for later checks.
    co_return lease.has_value();
  }
  bool Request(std::string_view network, int port, std::string vmAddr = "20.20.20.21") {
    return Await(io, Ask(network, port, std::move(vmAddr)));
  }
  // Every captured line with the message, once `expected` of them have arrived (the capture reads
  // them on a thread of its own) or a short wait has passed.
  std::vector<LogLine> Lines(const std::string& message, std::size_t expected = 1) {
    // The && counts only lines with the wanted message, and the wait ends at the expected one. If
    // fewer come, the wait runs out and the caller sees the smaller number.
    std::size_t seen = 0;
    logs.WaitForLine([&](const LogLine& l) { return l.message == message && ++seen == expected; }, 200ms);
    return logs.LinesWithMessage(message);
  }

  // Declared before hostfwd because the registry is built on its executor; members are destroyed
  // in reverse order, so the registry goes first.
  asio::io_context io;
  LogCapture logs;
  std::shared_ptr<qemu::QemuHostFwd> hostfwd = std::move(*qemu::NewQemuHostFwdService(io.get_executor(), kShortTimeout));
};

TEST_F(HostFwdTest, MakesOneRulePerPortWithTheGuestAddress) {
  FakeMonitor monitor;
  struct Case {
    std::string network, vmAddr;
    int port;
    std::string command;
  } cases[] = {
      {"tcp", "20.20.20.21", 8080, "hostfwd_add tcp::8080-20.20.20.21:8080"},
      {"udp", "20.20.20.21", 53, "hostfwd_add udp::53-20.20.20.21:53"},
      {"tcp", "20.20.20.21", 80, "hostfwd_add tcp::80-20.20.20.21:80"},
      {"tcp", "fd00::21", 8443, "hostfwd_add tcp::8443-[fd00::21]:8443"},
      {"tcp", "20.20.20.21", 65535, "hostfwd_add tcp::65535-20.20.20.21:65535"},
      {"udp", "localhost", 5353, "hostfwd_add udp::5353-127.0.0.1:5353"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(Request(c.network, c.port, c.vmAddr));
    EXPECT_TRUE(hostfwd->Forwarded(*net::ProtoNamed(c.network), c.port));
    ASSERT_FALSE(monitor.Commands().empty());
    EXPECT_EQ(monitor.Commands().back(), c.command);
  }
  EXPECT_EQ(monitor.Commands().size(), std::size(cases));  // an empty return needs no "info usernet"
  // Port 8080 was made for tcp only: the registry keeps the protocols apart.
  EXPECT_FALSE(hostfwd->Forwarded(net::Proto::Udp, 8080));

  auto ports = hostfwd->HostForwardInfo();
  // The ports come back in ascending order, not in the order 8080, 80, 8443, 65535 in which they
  // were asked for.
  EXPECT_EQ(ports.tcp, (std::vector<int>{80, 8080, 8443, 65535}));
  EXPECT_EQ(ports.udp, (std::vector<int>{53, 5353}));
}

TEST_F(HostFwdTest, ExcludedForwardedAndUnknownRequestsNeverReachTheMonitor) {
  FakeMonitor monitor;
  // Makes the one rule that the table's tcp 80 row must then find without a second connection.
  ASSERT_TRUE(Request("tcp", 80));
  ASSERT_EQ(monitor.Connections(), 1);

  struct Case {
    std::string network;
    int port;
    bool forwarded;
  } cases[] = {
      // The host side's ports written out, not taken from the lists: a list that changes fails here.
      {"tcp", 49200, false}, {"tcp", 5006, false}, {"tcp", 5700, false}, {"tcp", 8006, false},
      {"tcp", 49199, false}, {"udp", 49199, false}, {"tcp", 80, true},   {"tcp", 65536, false},
      {"tcp", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + std::to_string(c.port));
    EXPECT_EQ(Request(c.network, c.port), c.forwarded);
  }
  EXPECT_EQ(monitor.Connections(), 1);

  // Takes the network as text, so an unknown name can be tried here; Ask would dereference an
  // empty result for it.
  auto err = Await(io, hostfwd->HostForwardAdd("tcp6", "20.20.20.21:80"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "must be tcp or udp network");
  // The returned value is an error, so false means that the rule was made.
  EXPECT_FALSE(Await(io, hostfwd->HostForwardAdd("udp", "20.20.20.21:49200")));  // excluded only for tcp
  EXPECT_EQ(monitor.Connections(), 2);
  EXPECT_EQ(hostfwd->HostForwardInfo().tcp, (std::vector<int>{80}));
}

// One scripted refusal: the text printed for every hostfwd_add and the table QEMU shows
// afterwards.
struct PrintedCase {
  std::string name;
  std::string printed;  // what hostfwd_add prints
  std::string usernet;  // the reply line to "info usernet"
  bool made;
  bool fallback = false;  // a loopback rule is asked for (and refused alike)
};
// GoogleTest calls this to show the parameter, which it would otherwise print as raw bytes.
void PrintTo(const PrintedCase& c, std::ostream* os) { *os << c.name; }


class HostFwdPrinted : public HostFwdTest, public ::testing::WithParamInterface<PrintedCase> {};

// QEMU answers a refused rule with printed text; only a rule it already holds counts as made.
TEST_P(HostFwdPrinted, CountsAsMadeOnlyWhenQemuListsTheRule) {
  // A listed rule counts when protocol, guest address and guest port match, whatever the host
  // port: 2222 to guest port 8080 is accepted for a request for 8080.
  const PrintedCase& c = GetParam();
  FakeMonitor monitor([&](const std::string& line) {
    return line == "info usernet" ? c.usernet : FakeMonitor::Ok(c.printed);
  });
  EXPECT_EQ(Request("tcp", 8080), c.made);
  EXPECT_EQ(hostfwd->Forwarded(net::Proto::Tcp, 8080), c.made);
  std::vector<std::string> expected{"hostfwd_add tcp::8080-20.20.20.21:8080", "info usernet"};
  // The loopback rule is tried only after a readable table without a matching rule. A refused
  // "info usernet" or a rule QEMU calls invalid ends the request after two commands.
  if (c.fallback) expected.push_back("hostfwd_add tcp:127.0.0.1:0-20.20.20.21:8080");
  EXPECT_EQ(monitor.Commands(), expected);
  EXPECT_EQ(monitor.Connections(), 1);

  auto failures = Lines("failed to execute hostfwd_add");
  if (c.made) {
    EXPECT_TRUE(failures.empty());
  } else {
    // One line per request, even when the loopback rule was refused as well.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].module, "qemu-hostfwd");
    // The logged error is the printed text without its closing "\r\n", which is the two characters
    // cut off here.
    EXPECT_EQ(failures[0].Field("error"), c.printed.substr(0, c.printed.size() - 2));
  }
}

// Puts the rows under the heading QEMU prints above them; with no rows it stands for a table
// without rules.
std::string Usernet(const std::string& rows) {
  return FakeMonitor::Ok(
      "Hub -1 (n0):\r\n"
      "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n" +
      rows);
}
// Names the rule that Request("tcp", 8080) asks for with the default guest address; the two must
// change together.
const std::string kCouldNot = "Could not set up host forwarding rule 'tcp::8080-20.20.20.21:8080'\r\n";

// The last argument turns each row's name into a test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Usernet, HostFwdPrinted,
    ::testing::Values(
        PrintedCase{"HeldByQemu", kCouldNot,
                    Usernet("  TCP[ESTABLISHED]   15       127.0.0.1  8080     20.20.20.21  8080     0     0\r\n"
                            "  TCP[HOST_FORWARD]  16               *  8080     20.20.20.21  8080     0     0\r\n"),
                    true},
        PrintedCase{"HeldOnHostAddress", kCouldNot,
                    Usernet("  TCP[HOST_FORWARD]  18       127.0.0.1  8080     20.20.20.21  8080     0     0\r\n"), true},
        PrintedCase{"HeldElsewhereOnHost", kCouldNot,
                    Usernet("  TCP[HOST_FORWARD]  18               *  2222     20.20.20.21  8080     0     0\r\n"), true},
        PrintedCase{"PortHeldByAnotherProcess", kCouldNot,
                    Usernet("  TCP[HOST_FORWARD]  16               *    80     20.20.20.21    80     0     0\r\n"), false,
                    true},
        PrintedCase{"OnlyUdpRule", kCouldNot,
                    Usernet("  UDP[HOST_FORWARD]  17               *  8080     20.20.20.21  8080     0     0\r\n"), false,
                    true},
        PrintedCase{"OtherGuestAddress", kCouldNot,
                    Usernet("  TCP[HOST_FORWARD]  16               *  8080     20.20.20.22  8080     0     0\r\n"), false,
                    true},
        PrintedCase{"OtherGuestPort", kCouldNot,
                    Usernet("  TCP[HOST_FORWARD]  16               *  8080     20.20.20.21    80     0     0\r\n"), false,
                    true},
        PrintedCase{"UsernetRefused", kCouldNot,
                    R"({"error": {"class": "GenericError", "desc": "unknown command"}})", false},
        PrintedCase{"InvalidRule", "Invalid host forwarding rule 'tcp::8080-20.20.20.21:8080' (Bad host address)\r\n",
                    Usernet(""), false}),
    [](const auto& info) { return info.param.name; });

// No monitor listens during the first two requests. Each must log its own failure, which shows
// that an unreachable monitor is tried again rather than remembered as a refusal of the port.
TEST_F(HostFwdTest, UnreachableMonitorFailsEveryRequestUntilItIsBack) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto start = Clock::now();
    EXPECT_FALSE(Request("tcp", 80));
    EXPECT_LT(Clock::now() - start, 3500ms);
  }
  auto failures = Lines("fail to connect to Qemu HMP", 2);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].Field("error"), "Connection refused");

  FakeMonitor monitor;
  EXPECT_TRUE(Request("tcp", 80));
  EXPECT_EQ(monitor.Connections(), 1);
}

// A monitor whose listen queue is full drops the connection attempt; the request gives up after ~3 s.
TEST_F(HostFwdTest, ConnectionAttemptIsLimitedToAboutThreeSeconds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(protocol::kMonitorPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue as short as the system allows, and nothing here ever
  // accepts.
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that the attempts which find the queue full do not hold up the test itself.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }

  auto start = Clock::now();
  EXPECT_FALSE(Request("tcp", 80));
  auto took = Clock::now() - start;
  // The lower bound shows that the 400ms response timeout does not cut the connection attempt
  // short.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 5000ms);
  auto failure = logs.WaitForMessage("fail to connect to Qemu HMP");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Field("error"), "timed out connecting to " + protocol::MonitorAddress());

  for (int fd : fillers) close(fd);
  close(listener);
}

// A monitor that stops answering costs the waiting requests one response timeout, not forever.
TEST_F(HostFwdTest, HungMonitorTimesOutAndReleasesTheLock) {
  FakeMonitor monitor;
  // Made before the monitor hangs, so that a port already forwarded can be asked for during the
  // hang.
  ASSERT_TRUE(Request("udp", 53));
  monitor.SetRawHandler([](const std::string& line) {
    // An empty Reply leaves the command unanswered. A raw reply carries its own line end, hence
    // the added "\r\n".
    return line.find("tcp::80-") != std::string::npos ? FakeMonitor::Reply{} : FakeMonitor::Reply{FakeMonitor::Ok() + "\r\n"};
  });

  auto hung = Spawn(io, Ask("tcp", 80));
  auto queued = Spawn(io, Ask("tcp", 81));
  // The two commands are those for udp 53 and tcp 80; tcp 81 is still waiting for its turn.
  ASSERT_TRUE(RunUntil(io, [&] { return monitor.Commands().size() == 2; }, 5s));

  // A forwarded port is answered while the monitor hangs.
  auto start = Clock::now();
  // Half the response timeout: an answer that had to wait for the hung exchange would come too
  // late.
  EXPECT_TRUE(Await(io, Ask("udp", 53), kShortTimeout / 2));
  EXPECT_LT(Clock::now() - start, kShortTimeout / 2);
  EXPECT_FALSE(hung->has_value());

  ASSERT_TRUE(RunUntil(io, [&] { return hung->has_value() && queued->has_value(); }, 5s));
  EXPECT_FALSE(**hung);
  // Port 81 gets its turn once port 80 has timed out, so a failed exchange must give up the lock
  // too.
  EXPECT_TRUE(**queued);
  auto failure = logs.WaitForMessage("failed to execute hostfwd_add");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Field("error"), "timed out waiting for the response to hostfwd_add tcp::80-20.20.20.21:80");
  EXPECT_EQ(monitor.Overlaps(), 0);

  // The port that timed out is asked again by the next client.
  monitor.SetRawHandler({});
  // A timeout is not held against the port, unlike a refusal by QEMU, which is remembered for a
  // while.
  EXPECT_TRUE(Request("tcp", 80));
}

TEST_F(HostFwdTest, ConcurrentRequestsTakeTurnsInArrivalOrder) {
  FakeMonitor monitor;
  // Slow replies let the later requests pile up behind the first; otherwise their order would
  // hardly be tested.
  monitor.SetReplyDelay(20ms);
  std::vector<std::shared_ptr<std::optional<bool>>> results;
  std::vector<std::string> expected;
  for (int port = 1001; port <= 1008; ++port) {
    // Odd ports go to tcp and even ones to udp, so 1001 is tcp and 1002 is udp: both protocols
    // wait in the same queue.
    results.push_back(Spawn(io, Ask(port % 2 ? "tcp" : "udp", port)));
    expected.push_back(std::string("hostfwd_add ") + (port % 2 ? "tcp" : "udp") + "::" + std::to_string(port) +
                       "-20.20.20.21:" + std::to_string(port));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return std::ranges::all_of(results, [](auto& r) { return r->has_value(); }); }, 10s));
  for (auto& r : results) EXPECT_TRUE(**r);
  EXPECT_EQ(monitor.Commands(), expected);
  // Each new rule has a monitor session of its own, and no two exchanges may overlap.
  EXPECT_EQ(monitor.Connections(), 8);
  EXPECT_EQ(monitor.Overlaps(), 0);
}

TEST_F(HostFwdTest, ManyRequestsForOneNewPortShareOneExchange) {
  FakeMonitor monitor;
  monitor.SetReplyDelay(20ms);
  struct Case {
    std::string reply;
    bool forwarded;
  } cases[] = {{FakeMonitor::Ok(), true}, {FakeMonitor::Ok("Could not set up host forwarding rule 'x'\r\n"), false}};
  int port = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The rows use ports 2001 and 2002, so the second does not find the rule made by the first.
    ++port;
    monitor.SetHandler([&](const std::string& line) { return line.starts_with("info") ? FakeMonitor::Ok("") : c.reply; });
    // The monitor's command list goes on growing across the rows, so each row counts only from
    // here.
    const auto before = monitor.Commands().size();
    std::vector<std::shared_ptr<std::optional<bool>>> results;
    for (int i = 0; i < 50; ++i) results.push_back(Spawn(io, Ask("tcp", port)));
    ASSERT_TRUE(RunUntil(io, [&] { return std::ranges::all_of(results, [](auto& r) { return r->has_value(); }); }, 10s));
    for (auto& r : results) EXPECT_EQ(**r, c.forwarded);
    const auto commands = monitor.Commands();
    // Counts the exact command instead of the list's growth, because a refused request also reads
    // the table and tries a loopback rule.
    EXPECT_EQ(std::count(commands.begin() + before, commands.end(),
                         "hostfwd_add tcp::" + std::to_string(port) + "-20.20.20.21:" + std::to_string(port)), 1);
  }
  // A port QEMU refused is answered at once for a while, without another exchange.
  monitor.SetHandler({});
  // The port is still 2002, the one refused in the last row. An unchanged session count shows that
  // the answer came from the registry.
  const int sessions = monitor.Connections();
  EXPECT_FALSE(Request("tcp", port));
  EXPECT_EQ(monitor.Connections(), sessions);
}

TEST_F(HostFwdTest, GoneRuleIsRequestedAgain) {
  FakeMonitor monitor;
  {
    // Keeps the lease, unlike Ask, so that an end can be reported on it. The inner block matters:
    // the final report goes out when the lease is destroyed, and the registry must have it before
    // the check below.
    auto lease = Await(io, QemuHMPServiceCallback(hostfwd, "20.20.20.21")(net::Proto::Udp, 53, nullptr));
    ASSERT_TRUE(lease);
    lease->Ended(lease::TargetEnd::Gone);
  }
  EXPECT_FALSE(hostfwd->Forwarded(net::Proto::Udp, 53));
  EXPECT_TRUE(Request("udp", 53));
  EXPECT_EQ(monitor.Connections(), 2);
  // The same command twice: the forgotten rule is made from scratch.
  EXPECT_EQ(monitor.Commands(), (std::vector<std::string>(2, "hostfwd_add udp::53-20.20.20.21:53")));
}

}  // namespace
}  // namespace ondavel::testing
