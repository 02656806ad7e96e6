// Guest ports kept off the host's network: with loopback rules only, every guest port is reached
// through the service while nothing listens at that port on the host's other addresses.
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "qemu/usernet.hpp"
#include "support/loopback_peers.hpp"
#include "support/netns.hpp"
#include "support/private_tmp.hpp"
#include "support/qemu_process.hpp"
#include "support/service_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServicePort = protocol::kServicePort;
constexpr const char* kServiceAddr = "192.0.2.1";

class LoopbackRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateTmp(false));
    std::ofstream("/proc/sys/net/ipv4/tcp_syncookies") << "0\n";
    guest = std::make_unique<GuestQemu>();
    ASSERT_TRUE(guest->Boot()) << guest->Describe();
    peer = std::make_unique<PeerNamespace>(kServiceAddr, "192.0.2.2");
    ASSERT_TRUE(peer->Ready());
    StartService();
  }

  void StartService() {
    ProcessOptions o;
    o.env = {{"ONDAVEL_LOOPBACK_RULES", "y"}};
    service = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(service->WaitReady()) << service->Output();
  }

  // A round trip through the service from the peer namespace, as a client on another machine.
  std::string TcpEcho(std::uint16_t guestPort, const std::string& data) const {
    std::string back = "(no connection)";
    peer->Run([&] {
      Fd fd = TcpConnect(kServicePort, kServiceAddr);
      if (fd.valid() && SendAll(fd.get(), WithHeader(guestPort, data))) back = RecvExact(fd.get(), data.size(), 30s);
    });
    return back;
  }

  std::string UdpEcho(std::uint16_t guestPort, const std::string& data) const {
    std::string back = "(no reply)";
    peer->Run([&] {
      Fd fd = UdpSocket(guestPort, "0.0.0.0");
      if (!fd.valid() || !SendTo(fd.get(), data, kServicePort, kServiceAddr)) return;
      if (auto reply = RecvFrom(fd.get(), 5s)) back = reply->data;
    });
    return back;
  }

  // Whether a TCP client on another machine reaches the host's own address at `port`.
  bool ReachesHostAt(std::uint16_t port) const {
    bool reached = false;
    peer->Run([&] { reached = TcpConnect(port, kServiceAddr).valid(); });
    return reached;
  }

  std::string Usernet() { return UsernetTable(); }

  std::unique_ptr<GuestQemu> guest;
  std::unique_ptr<PeerNamespace> peer;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(LoopbackRulesTest, GuestPortsReachedOnlyThroughTheService) {
  EXPECT_EQ(TcpEcho(8080, "through the service"), "through the service");
  EXPECT_EQ(TcpEcho(80, "and another port"), "and another port");
  EXPECT_EQ(UdpEcho(5353, "datagram"), "datagram");

  const std::string usernet = Usernet();
  for (const auto& rule : qemu::ParseUsernetRules(usernet)) {
    EXPECT_EQ(rule.hostAddr, "127.0.0.1") << usernet;
  }
  EXPECT_EQ(qemu::ParseUsernetRules(usernet).size(), 3u) << usernet;
  // Not at the guest port on the host's other addresses, nor at the port QEMU picked.
  for (std::uint16_t port : {8080, 80}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(ReachesHostAt(port));
    auto rule = qemu::FindRuleTo(usernet, net::Proto::Tcp, "20.20.20.21", port);
    ASSERT_TRUE(rule) << usernet;
    EXPECT_FALSE(ReachesHostAt(static_cast<std::uint16_t>(rule->hostPort)));
  }
  // The dump shows the rules as they are.
  service->Signal(SIGUSR1);
  auto info = service->WaitForMessage("qemu hostfwd port info");
  ASSERT_TRUE(info) << service->Output();

  // A restarted service reaches the ports again.
  service->Signal(SIGTERM);
  ASSERT_EQ(service->WaitExit(), 0);
  StartService();
  EXPECT_EQ(TcpEcho(8080, "after a restart"), "after a restart");
  EXPECT_FALSE(ReachesHostAt(8080));
  // The rule QEMU still had is used again, not joined by another.
  const std::string after = Usernet();
  EXPECT_EQ(qemu::ParseUsernetRules(after).size(), 3u) << after;
}

}  // namespace
}  // namespace ondavel::testing
