// The whole binary beside rules QEMU had before the service asked: an operator's rule on one host
// address is reached on that address, never on 127.0.0.1 where a host program may listen.
#include <gtest/gtest.h>

#include <string>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;

// QEMU refuses every designed rule (the host holds the port) and lists the operator's rules.
FakeMonitor::Handler OperatorRules(std::string listed) {
  return [listed](const std::string& line) {
    if (line == "info usernet") {
      return FakeMonitor::Ok("Hub -1 (n0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port "
                             "RecvQ SendQ\r\n" +
                             listed);
    }
    if (line.starts_with("hostfwd_add")) return FakeMonitor::Ok("Could not set up host forwarding rule '" + line.substr(12) + "'\r\n");
    return FakeMonitor::Ok();
  };
}

TEST(ForeignRules, RuleOnAnotherHostAddressIsReachedThereNotOnLoopback) {
  FakeMonitor monitor(OperatorRules("  TCP[HOST_FORWARD]  14       127.0.0.2  7777     20.20.20.21  2222     0     0\r\n"
                                    "  UDP[HOST_FORWARD]  15       127.0.0.2  7777     20.20.20.21  2222     0     0\r\n"));
  TcpEchoServer guest(7777, "127.0.0.2");
  TcpEchoServer hostOnly(7777, "127.0.0.1");
  UdpEchoServer guestUdp(7777, "127.0.0.2");
  UdpEchoServer hostOnlyUdp(7777, "127.0.0.1");
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());

  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(SendAll(client.get(), WithHeader(2222, "ping")));
  EXPECT_EQ(RecvExact(client.get(), 4), "ping") << service.Output();
  EXPECT_EQ(guest.Accepted(), 1);
  EXPECT_EQ(hostOnly.Accepted(), 0);

  Fd udpClient = UdpSocket(2222);
  ASSERT_TRUE(udpClient.valid());
  ASSERT_TRUE(SendTo(udpClient.get(), "ping", kServicePort));
  auto reply = RecvFrom(udpClient.get());
  ASSERT_TRUE(reply) << service.Output();
  EXPECT_EQ(reply->data, "ping");
  EXPECT_EQ(reply->fromPort, kServicePort);
  EXPECT_EQ(guestUdp.Received(), 1);
  EXPECT_EQ(hostOnlyUdp.Received(), 0);
  for (const auto& c : monitor.Commands()) EXPECT_FALSE(c.starts_with("hostfwd_remove")) << c;
}

}  // namespace
}  // namespace ondavel::testing
