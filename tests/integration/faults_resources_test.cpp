// The whole binary pushed to its limits: a datagram flood to a port whose rule is still being made,
// and running out of descriptors. Memory stays bounded, drops are counted, the service does not spin,
// and it serves again once the pressure is gone.
#include <gtest/gtest.h>

#include <thread>

#include "fake_monitor.hpp"
#include "forward/datagram_pool.hpp"
#include "forward/udp.hpp"
#include "loopback_peers.hpp"
#include "netns.hpp"
#include "process_stats.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;

TEST(ResourceFaults, DatagramFloodToANewPortStaysBoundedAndCountsDrops) {
  constexpr std::uint16_t kPort = 9000;
  UdpEchoServer echo(kPort);
  FakeMonitor monitor;
  monitor.SetReplyDelay(3s);  // the flood arrives while the rule is being made
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  const long rssBefore = ResidentKb(service.Pid());

  // The source port names the target, so the sender sits on another host (a socket of this one at
  // that port could only be QEMU's own, once it has the rule).
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd sender;
  peer.Run([&] { sender = UdpSocket(kPort, "0.0.0.0"); });
  const std::string payload(1024, 'd');
  // Paced so that the service, not the kernel's socket buffer, is what overflows, however slow its build.
  const auto floodEnd = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < floodEnd) {
    for (int i = 0; i < 32; ++i) SendTo(sender.get(), payload, kServicePort, "192.0.2.1");
    std::this_thread::sleep_for(1ms);
  }
  const long rssFlooded = ResidentKb(service.Pid());

  // One rule for the whole burst, however many datagrams waited for it.
  ASSERT_TRUE(monitor.WaitForCommands(1));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(monitor.Commands(), std::vector<std::string>{"hostfwd_add udp::9000-20.20.20.21:9000"});

  // The pool's buffers are the bound, whatever the flood's length.
  const long bound = static_cast<long>(forward::MaxDatagramsInFlight * forward::UDPBufSize / 1024) + 16384;
  EXPECT_LT(rssFlooded - rssBefore, bound) << rssBefore << " KiB before, " << rssFlooded << " KiB flooded";
  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_GT(DumpCount(*dump, "dropped datagrams"), 0);

  // The flow still works once the flood is over; echoes of the flood may still be queued ahead.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    SendTo(sender.get(), "after", kServicePort, "192.0.2.1");
    while (auto reply = RecvFrom(sender.get(), 100ms)) answered |= reply->data == "after";
  }
  EXPECT_TRUE(answered);
}

TEST(ResourceFaults, OutOfDescriptorsNeitherStopsNorSpinsAndRecovers) {
  constexpr long kLimit = 48;
  TcpEchoServer echo(8080);
  FakeMonitor monitor;
  ServiceProcess service(ProcessOptions{.openFileLimit = kLimit});
  ASSERT_TRUE(service.WaitReady());

  // Clients that never name a port each hold a descriptor of the service.
  std::vector<Fd> holders;
  for (int i = 0; i < kLimit; ++i) holders.push_back(TcpConnect(kServicePort));
  auto failed = service.WaitForMessage("accept failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Field("error"), "Too many open files");

  const auto cpuBefore = CpuTime(service.Pid());
  std::this_thread::sleep_for(2s);
  const auto cpuSpent = CpuTime(service.Pid()) - cpuBefore;
  EXPECT_LT(cpuSpent, 300ms) << "the accept loop spins while descriptors are exhausted";
  EXPECT_FALSE(service.WaitExit(0ms));

  holders.clear();
  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(client.get(), WithHeader(8080, "ping")));
  EXPECT_EQ(RecvExact(client.get(), 4, 10s), "ping");
}

}  // namespace
}  // namespace ondavel::testing
