// The whole binary against a monitor that is down, refuses, talks garbage, hangs up, stays silent or
// restarts: the client of that moment is closed, the target is never dialled for a port that was not
// forwarded, and the next client is served once the monitor behaves.
#include <gtest/gtest.h>

#include <memory>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "protocol.hpp"
#include "qemu/qmp_parse.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;

// Asks for `port` through the service; true once the echo came back.
bool RoundTrip(std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
  Fd client = TcpConnect(kServicePort);
  return client.valid() && SendAll(client.get(), WithHeader(port, "ping")) &&
         RecvExact(client.get(), 4, timeout) == "ping";
}

// The client is closed without a byte of reply.
void ExpectRefused(std::uint16_t port) {
  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(SendAll(client.get(), WithHeader(port, "ping")));
  EXPECT_EQ(RecvExact(client.get(), 4, 15s), "");
  EXPECT_TRUE(WaitClosed(client.get(), 1s));
}

void Restore(FakeMonitor& m) {
  m.SetGreeting(FakeMonitor::Greeting() + "\r\n");
  m.SetCapabilitiesReply("{\"return\": {}}\r\n");
  m.SetRawHandler({});
  m.SetHandler([](const std::string&) { return FakeMonitor::Ok(); });
}

TEST(MonitorFaults, DownUntilItStartsThenServes) {
  TcpEchoServer echo(8080);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  ExpectRefused(8080);
  auto line = service.WaitForMessage("fail to connect to Qemu HMP");
  ASSERT_TRUE(line);
  EXPECT_NE(line->Field("error").find("refused"), std::string::npos) << line->Field("error");
  EXPECT_EQ(echo.Accepted(), 0);

  FakeMonitor monitor;
  EXPECT_TRUE(RoundTrip(8080));
  EXPECT_EQ(echo.Accepted(), 1);
}

struct Misbehaviour {
  std::string name;
  std::function<void(FakeMonitor&)> apply;
  std::string message;  // logged for the failed request
  std::string error;    // part of its error field
  bool remembered = false;  // a refusal the service keeps for a while: the next client asks for another port
};
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class MonitorMisbehaves : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MonitorMisbehaves, ClientIsClosedAndTheNextIsServed) {
  const Misbehaviour& m = GetParam();
  TcpEchoServer echo(8080);
  FakeMonitor monitor;
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  m.apply(monitor);
  ExpectRefused(8080);
  auto line = service.WaitForMessage(m.message);
  ASSERT_TRUE(line) << service.Output();
  EXPECT_NE(line->Field("error").find(m.error), std::string::npos) << line->Field("error");
  EXPECT_EQ(echo.Accepted(), 0);

  Restore(monitor);
  TcpEchoServer other(8081);
  EXPECT_TRUE(RoundTrip(m.remembered ? 8081 : 8080));
  EXPECT_EQ(monitor.Overlaps(), 0);
}

FakeMonitor::RawHandler Always(FakeMonitor::Reply reply) {
  return [reply](const std::string&) { return reply; };
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MonitorMisbehaves,
    ::testing::Values(
        Misbehaviour{"RefusesTheRule",
                     [](FakeMonitor& m) {
                       m.SetHandler([](const std::string& line) {
                         return FakeMonitor::Ok(line.starts_with("hostfwd_add")
                                                    ? "Could not set up host forwarding rule 'tcp::8080'\r\n"
                                                    : "");
                       });
                     },
                     "failed to execute hostfwd_add", "Could not set up host forwarding rule", true},
        Misbehaviour{"GreetsWithGarbage", [](FakeMonitor& m) { m.SetGreeting("\x01\xff garbage\r\n"); },
                     "fail to connect to Qemu HMP", "is not a JSON object"},
        Misbehaviour{"ReturnsANumber", [](FakeMonitor& m) { m.SetRawHandler(Always({"{\"return\": 5}\r\n"})); },
                     "failed to execute hostfwd_add", "is not a string"},
        Misbehaviour{"SendsAnOversizedLine",
                     [](FakeMonitor& m) { m.SetRawHandler(Always({std::string(qemu::kMaxLineBytes + 10, '{') + "\r\n"})); },
                     "failed to run qmp command", "longer than " + std::to_string(qemu::kMaxLineBytes) + " bytes"},
        Misbehaviour{"ClosesMidResponse",
                     [](FakeMonitor& m) { m.SetRawHandler(Always({"{\"return\": \"partial", true})); },
                     "failed to run qmp command", "qmp connection has ended"},
        Misbehaviour{"SendsBinaryAndHangsUp",
                     [](FakeMonitor& m) { m.SetRawHandler(Always({std::string("\x00\xff\xfe\r\n", 5), true})); },
                     "failed to run qmp command", "qmp connection has ended"}),
    [](const auto& info) { return info.param.name; });

// The binary waits 10 s for an answer; the monitor lock must be free afterwards.
TEST(MonitorFaults, SilentMonitorReleasesTheLockAfterItsBoundedWait) {
  TcpEchoServer echo(8081);
  FakeMonitor monitor;
  std::atomic<int> commands{0};
  monitor.SetRawHandler([&](const std::string&) {
    return ++commands == 1 ? FakeMonitor::Reply{} : FakeMonitor::Reply{FakeMonitor::Ok() + "\r\n"};
  });
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());

  Fd first = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(first.get(), WithHeader(8080, "ping")));
  ASSERT_TRUE(monitor.WaitForCommands(1));
  // Waits behind the silent request, then gets its own rule.
  EXPECT_TRUE(RoundTrip(8081, 20s));
  EXPECT_TRUE(WaitClosed(first.get(), 1s));
  auto line = service.WaitForMessage("failed to run qmp command", 1s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("error"), "timed out waiting for the response to hostfwd_add tcp::8080-20.20.20.21:8080");
  EXPECT_EQ(monitor.Overlaps(), 0);
}

// A restarted QEMU has lost its rules: the refused dial makes the rule again on the new monitor.
TEST(MonitorFaults, RestartBetweenRequestsMakesTheRuleAgain) {
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  {
    auto echo = std::make_unique<TcpEchoServer>(8080);
    FakeMonitor before;
    ASSERT_TRUE(RoundTrip(8080));
    ASSERT_EQ(before.Commands(), std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:8080"});
  }
  std::unique_ptr<TcpEchoServer> echo;  // QEMU listens again only once it has the rule
  FakeMonitor after([&](const std::string& line) {
    if (line.starts_with("hostfwd_add") && !echo) echo = std::make_unique<TcpEchoServer>(8080);
    return FakeMonitor::Ok();
  });
  EXPECT_TRUE(RoundTrip(8080));
  EXPECT_EQ(after.Commands(), std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:8080"});
}

}  // namespace
}  // namespace ondavel::testing
