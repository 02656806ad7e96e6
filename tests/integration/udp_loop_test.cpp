// One datagram from a local address at the host port of a UDP rule, beside a stand-in for QEMU and
// its guest that echoes on every address at the port, as QEMU's rule socket does: the service never
// starts the endless round between itself and that socket, and real clients are still answered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "netns.hpp"
#include "process_stats.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;
constexpr std::uint16_t kPort = 5353;
const std::string kDropped = "datagram of qemu's own forward socket dropped";

TEST(UdpLoop, DatagramFromQemusOwnSocketIsNeverRelayed) {
  FakeMonitor monitor;
  UdpEchoServer qemuAndGuest(kPort, "0.0.0.0");
  ServiceProcess service(ProcessOptions{.env = {{"DEBUG", "y"}}});
  ASSERT_TRUE(service.WaitReady());
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd client;
  peer.Run([&] { client = UdpSocket(kPort, "0.0.0.0"); });
  auto answered = [&](const std::string& data) {
    if (!SendTo(client.get(), data, kServicePort, "192.0.2.1")) return false;
    auto reply = RecvFrom(client.get());
    return reply && reply->data == data && reply->fromPort == kServicePort;
  };

  // Before the rule exists (it is made for this datagram), and once it does.
  ASSERT_TRUE(SendSpoofed("127.0.0.2", kPort, "127.0.0.1", kServicePort, "spoofed"));
  auto first = service.WaitForMessage(kDropped);
  ASSERT_TRUE(first) << "echoed " << qemuAndGuest.Received() << " times";
  EXPECT_EQ(first->Field("remote"), "127.0.0.2:5353");
  EXPECT_TRUE(answered("real client"));
  ASSERT_TRUE(SendSpoofed("192.0.2.1", kPort, "192.0.2.1", kServicePort, "spoofed again"));
  ASSERT_TRUE(service.WaitForLine([](const LogLine& l) {
    return l.message == kDropped && l.Field("remote") == "192.0.2.1:5353";
  }));
  EXPECT_TRUE(answered("still answered"));

  EXPECT_EQ(qemuAndGuest.Received(), 2) << "only the real client's datagrams reach the guest";
  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_EQ(DumpCount(*dump, "datagrams from or to qemu's own forward sockets"), 2) << *dump;
  EXPECT_EQ(monitor.Commands(), std::vector<std::string>{"hostfwd_add udp::5353-20.20.20.21:5353"});
}

// QEMU holds an operator's rule on host port 5353 to another guest port (udp::5353-:53), so guest
// port 5353 is reached through a loopback rule. The operator's socket is known from the rule table
// read while the loopback rule was made: a datagram spoofed from it is dropped, where relaying it
// would send the guest's answer into that socket and round again for ever.
TEST(UdpLoop, DatagramFromAnOperatorsRuleSocketIsNeverRelayed) {
  constexpr std::uint16_t kLoopbackPort = 40553;
  std::atomic<bool> loopbackMade{false};
  FakeMonitor monitor([&](const std::string& line) {
    if (line == "hostfwd_add udp::5353-20.20.20.21:5353") {
      return FakeMonitor::Ok("Could not set up host forwarding rule 'udp::5353-20.20.20.21:5353'\r\n");
    }
    if (line == "hostfwd_add udp:127.0.0.1:0-20.20.20.21:5353") {
      loopbackMade = true;
      return FakeMonitor::Ok();
    }
    if (line == "info usernet") {
      std::string table = "Hub -1 (n0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n"
                          "  UDP[HOST_FORWARD]  14               *  5353     20.20.20.21    53     0     0\r\n";
      if (loopbackMade) {
        table += "  UDP[HOST_FORWARD]  15       127.0.0.1 " + std::to_string(kLoopbackPort) +
                 "     20.20.20.21  5353     0     0\r\n";
      }
      return FakeMonitor::Ok(table);
    }
    return FakeMonitor::Ok("unknown command\r\n");
  });
  UdpEchoServer operatorsRule(kPort, "0.0.0.0");  // QEMU's socket for udp::5353-:53, the guest's 53 echoing
  UdpEchoServer guest(kLoopbackPort, "127.0.0.1");  // the loopback rule to the guest's 5353
  ServiceProcess service(ProcessOptions{.env = {{"DEBUG", "y"}}});
  ASSERT_TRUE(service.WaitReady());
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());

  struct Case {
    const char* name;
    const char* from;
  } cases[] = {{"loopback, making the rule", "127.0.0.2"}, {"the host's own address, rule made", "192.0.2.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SendSpoofed(c.from, kPort, c.from, kServicePort, "spoofed"));
    auto dropped = service.WaitForLine(
        [&](const LogLine& l) { return l.message == kDropped && l.Field("remote") == std::string(c.from) + ":5353"; },
        std::chrono::seconds(5));
    ASSERT_TRUE(dropped) << "the operator's socket echoed " << operatorsRule.Received() << " times";
  }

  Fd client;
  peer.Run([&] { client = UdpSocket(kPort, "0.0.0.0"); });
  ASSERT_TRUE(SendTo(client.get(), "real client", kServicePort, "192.0.2.1"));
  auto reply = RecvFrom(client.get());
  ASSERT_TRUE(reply) << service.Output();
  EXPECT_EQ(reply->data, "real client");
  EXPECT_EQ(reply->fromPort, kServicePort);

  EXPECT_EQ(operatorsRule.Received(), 0) << "nothing reaches the operator's socket";
  EXPECT_EQ(guest.Received(), 1) << "only the real client's datagram reaches the guest";
  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_EQ(DumpCount(*dump, "datagrams from or to qemu's own forward sockets"), 2) << *dump;
  for (const auto& command : monitor.Commands()) EXPECT_FALSE(command.starts_with("hostfwd_remove")) << command;
}

}  // namespace
}  // namespace ondavel::testing
