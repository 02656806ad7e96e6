// Rules QEMU was started with, beside the service and the booted test guest (echo on 22/8080): they
// are used where the host holds the guest's port, and outlive every use and the service itself.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "qemu/hostfwd.hpp"
#include "qemu/usernet.hpp"
#include "support/loopback_peers.hpp"
#include "support/private_tmp.hpp"
#include "support/process_stats.hpp"
#include "support/qemu_process.hpp"
#include "support/service_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServicePort = protocol::kServicePort;

bool ListsLoopbackRule(const std::string& usernet, int hostPort, int guestPort) {
  return std::ranges::any_of(qemu::ParseUsernetRules(usernet), [&](const qemu::UsernetRule& r) {
    return r.proto == net::Proto::Tcp && r.hostAddr == "127.0.0.1" && r.hostPort == hostPort &&
           r.guestPort == guestPort;
  });
}

// Through the service to `guestPort`: what came back of `data` before the end.
std::string ThroughService(std::uint16_t guestPort, const std::string& data) {
  Fd fd = TcpConnect(kServicePort);
  if (!fd.valid() || !SendAll(fd.get(), WithHeader(guestPort, data))) return "(no connection)";
  return RecvExact(fd.get(), data.size(), 15s);
}

// QEMU started with hostfwd=tcp:127.0.0.1:2222-:22 (and :2223 to 23, which the guest does not
// serve) while the host's own sshd holds 22 and 23.
TEST(ForeignRuleQemu, OperatorsLoopbackRuleIsUsedAndNeverRemoved) {
  ASSERT_TRUE(PrivateTmp(false));
  std::ofstream("/proc/sys/net/ipv4/tcp_syncookies") << "0\n";
  TcpEchoServer hostSshd(22, "0.0.0.0");
  TcpEchoServer hostTelnetd(23, "0.0.0.0");
  GuestQemu guest(kGuestDir, [](QemuOptions& o) {
    o.netdev += ",hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=tcp:127.0.0.1:2223-:23";
  });
  ASSERT_TRUE(guest.Boot()) << guest.Describe();
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady()) << service.Output();

  EXPECT_EQ(ThroughService(22, "SSH-2.0-client\r\n"), "SSH-2.0-client\r\n");
  EXPECT_EQ(ThroughService(22, "again"), "again");
  // The guest refuses 23: QEMU closes the relay before a byte comes back.
  EXPECT_EQ(ThroughService(23, "anyone?"), "");
  // A new port's rule after that: a removal would have taken its turn at the monitor before it.
  EXPECT_EQ(ThroughService(8080, "later"), "later");
  EXPECT_EQ(hostSshd.Accepted(), 0);
  EXPECT_EQ(hostTelnetd.Accepted(), 0);

  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("tcp 22 -> 127.0.0.1:2222 (0 in use, not made here)"), std::string::npos) << *dump;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
  EXPECT_TRUE(service.LinesWithMessage("hostfwd rule removed").empty()) << service.Output();
  const std::string usernet = UsernetTable();
  EXPECT_TRUE(ListsLoopbackRule(usernet, 2222, 22)) << usernet;
  EXPECT_TRUE(ListsLoopbackRule(usernet, 2223, 23)) << usernet;
}

}  // namespace
}  // namespace ondavel::testing
