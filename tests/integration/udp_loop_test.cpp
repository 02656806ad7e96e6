// One datagram from a local address at the host port of a UDP rule, beside a stand-in for QEMU and
// its guest that echoes on every address at the port, as QEMU's rule socket does: the service never
// starts the endless round between itself and that socket, and real clients are still answered.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ondavel::testing
