// The registry and the monitor connection against a real, guest-less QEMU.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "qemu/hostfwd.hpp"
#include "qemu/usernet.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/qemu_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Port and address go into the structure in network byte order, so 8080 (0x1F90) is stored as the
// bytes 1F 90 whatever the host's own order.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket of this process bound (and for TCP listening) on 127.0.0.1:port; -1 when the port is taken.
int Hold(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  // A UDP port is taken by the bind alone, so listen is tried for stream sockets only. No address
  // reuse option is set, so a port another socket listens on makes the bind fail. On success the
  // caller owns the descriptor and must close it to free the port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A completed handshake is enough, as no data is sent. True therefore means that something listens
// on the host port, not that a guest answers behind it.
bool TcpConnects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The one port serves as both host and guest port, so a rule that forwards from a different host
// port does not count here.
bool Listed(const std::string& usernet, net::Proto proto, int port) {
  return qemu::UsernetListsRule(usernet, proto, port, "20.20.20.21", port);
}

class QemuHostFwdTest : public ::testing::Test {
 protected:
  void SetUp() override { StartQemu(); }

  void StartQemu() {
    // The old process object must be gone before its successor is constructed. A plain assignment
    // from make_unique would build the new one while the old one still existed.
    qemu.reset();
    qemu = std::make_unique<QemuProcess>();
    ASSERT_TRUE(qemu->WaitForQmp()) << qemu->Output();
  }

  std::unique_ptr<qemu::QemuHostFwd> NewRegistry(std::size_t maxRules = qemu::kMaxRules) {
    return *qemu::NewQemuHostFwdService(io.get_executor(), qemu::kResponseTimeout, maxRules);
  }

  // The host port of the guest port's rule, made when missing; the use ends at once, as `end`.
  std::optional<int> Request(qemu::QemuHostFwd& registry, std::string_view network, int port,
                             lease::TargetEnd end = lease::TargetEnd::Unknown) {
    // The network must be a name ProtoNamed knows, since its result is dereferenced unchecked. A
    // failed Acquire yields nullopt, and there is then no use to release.
    auto use = Await(io, registry.Acquire(*net::ProtoNamed(network), port, "20.20.20.21"), 15s);
    if (!use) return std::nullopt;
    registry.Release(*use, end);
    return use->hostPort;
  }

  // "info usernet" through a session of its own.
  std::string Usernet() {
    // Asking over a separate session shows QEMU's own table, not what a registry believes. Connect
    // and Disconnect yield an error value, hence EXPECT_FALSE; a failed command gives an empty
    // table.
    auto qmp = *qemu::NewSocketQmp(io.get_executor(), "tcp", protocol::MonitorAddress());
    EXPECT_FALSE(Await(io, qmp->Connect()));
    auto table = Await(io, qmp->Execute("info", {"usernet"}));
    EXPECT_FALSE(Await(io, qmp->Disconnect()));
    return table.value_or("");
  }

  asio::io_context io;
  LogCapture logs;
  std::unique_ptr<QemuProcess> qemu;
  // Built with the fixture, before SetUp starts QEMU, and from io's executor, so it has to stay
  // declared after io.
  std::unique_ptr<qemu::QemuHostFwd> hostfwd = NewRegistry();
};

TEST_F(QemuHostFwdTest, MadeRuleListensOnLoopback) {
  // Without this check, a listener left by something else could make the later connect succeed
  // with no rule made.
  ASSERT_FALSE(TcpConnects(8080));
  std::vector<double> sessionsMs;
  for (int port : {8080, 8081, 8082, 8083, 8084}) {
    auto start = Clock::now();
    ASSERT_TRUE(Request(*hostfwd, "tcp", port));
    sessionsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ASSERT_TRUE(Request(*hostfwd, "udp", 5353));

  EXPECT_TRUE(TcpConnects(8080));
  // UDP has no handshake to probe with, so a failed bind is the evidence that the port is in use.
  EXPECT_EQ(Hold(SOCK_DGRAM, 5353), -1);  // QEMU holds the UDP port
  std::string usernet = Usernet();
  EXPECT_TRUE(Listed(usernet, net::Proto::Tcp, 8080)) << usernet;
  EXPECT_TRUE(Listed(usernet, net::Proto::Udp, 5353)) << usernet;
  EXPECT_TRUE(logs.LinesWithMessage("failed to execute hostfwd_add").empty());

  std::ranges::sort(sessionsMs);
  // Five samples were taken, so index 5 / 2 = 2 is the middle one after sorting. The times are
  // only recorded; no limit is asserted.
  RecordProperty("median_session_ms", std::to_string(sessionsMs[sessionsMs.size() / 2]));
  RecordProperty("max_session_ms", std::to_string(sessionsMs.back()));
}

// This service restarted while QEMU kept running: QEMU refuses the rule it already holds.
TEST_F(QemuHostFwdTest, RuleQemuAlreadyHoldsCountsAsMade) {
  ASSERT_TRUE(Request(*hostfwd, "tcp", 8080));
  ASSERT_TRUE(Request(*hostfwd, "udp", 5353));

  // The new registry starts with no record of the first one's rules, so it asks the same QEMU for
  // them again.
  auto restarted = NewRegistry();
  EXPECT_TRUE(Request(*restarted, "tcp", 8080));
  EXPECT_TRUE(Request(*restarted, "udp", 5353));
  EXPECT_TRUE(restarted->Forwarded(net::Proto::Tcp, 8080));
  EXPECT_TRUE(logs.LinesWithMessage("failed to execute hostfwd_add").empty());
  auto refused = logs.WaitForLine([](const LogLine& l) {
    return l.message == "hmp over qmp executed" &&
           l.Field("resp") == "Could not set up host forwarding rule 'tcp::8080-20.20.20.21:8080'\r\n";
  });
  EXPECT_TRUE(refused);
}

TEST_F(QemuHostFwdTest, PortHeldByAnotherProcessIsForwardedFromALoopbackPort) {
  for (auto [network, type] : {std::pair{"tcp", SOCK_STREAM}, std::pair{"udp", SOCK_DGRAM}}) {
    SCOPED_TRACE(network);
    int held = Hold(type, 8090);
    ASSERT_GE(held, 0);
    auto hostPort = Request(*hostfwd, network, 8090);
    ASSERT_TRUE(hostPort);
    EXPECT_NE(*hostPort, 8090);
    EXPECT_EQ(hostfwd->HostPort(*net::ProtoNamed(network), 8090), hostPort);
    // Works for both protocols: the bind fails because the port picked in place of 8090 is already
    // taken.
    EXPECT_EQ(Hold(type, *hostPort), -1);  // QEMU listens there
    auto rule = qemu::FindRuleTo(Usernet(), *net::ProtoNamed(network), "20.20.20.21", 8090);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->hostAddr, "127.0.0.1");
    EXPECT_EQ(rule->hostPort, *hostPort);
    EXPECT_TRUE(logs.LinesWithMessage("failed to execute hostfwd_add").empty());

    // A restarted service finds the loopback rule and makes no second one.
    auto restarted = NewRegistry();
    EXPECT_EQ(Request(*restarted, network, 8090), hostPort);
    const std::string usernet = Usernet();
    EXPECT_EQ(std::ranges::count_if(qemu::ParseUsernetRules(usernet), [&](const qemu::UsernetRule& r) {
                // The protocol has to match too: in the udp pass the same QEMU may still list the
                // tcp rule for guest port 8090.
                return r.guestPort == 8090 && net::Name(r.proto) == network;
              }), 1) << usernet;
    close(held);
  }
}

// Rules beyond the bound take the place of the idle one; a removed rule's host port is free again.
TEST_F(QemuHostFwdTest, RulesStayWithinTheBoundAndRemovedPortsAreFreed) {
  // With room for two, 8101 and 8102 fill the registry and 8103 pushes out 8101, the one idle
  // longest. Each Request has ended its use by then, so no rule is busy.
  auto bounded = NewRegistry(2);
  ASSERT_EQ(Request(*bounded, "tcp", 8101), 8101);
  ASSERT_EQ(Request(*bounded, "udp", 8102), 8102);
  ASSERT_EQ(Request(*bounded, "tcp", 8103), 8103);
  const int freed = Hold(SOCK_STREAM, 8101);
  EXPECT_GE(freed, 0) << "the removed rule's host port is still held";
  if (freed >= 0) close(freed);
  EXPECT_EQ(qemu::ParseUsernetRules(Usernet()).size(), 2u);

  // A port nobody answers on loses its rule once its use ends unanswered.
  ASSERT_EQ(Request(*bounded, "tcp", 8104, lease::TargetEnd::Unanswered), 8104);
  // The removal is not finished when Release returns, so io has to run until the registry no
  // longer reports the port. Adding 8104 had already displaced one of the two older rules, which
  // is why a single rule remains afterwards.
  ASSERT_TRUE(RunUntil(io, [&] { return !bounded->Forwarded(net::Proto::Tcp, 8104); }, 5s));
  EXPECT_FALSE(TcpConnects(8104));
  EXPECT_EQ(qemu::ParseUsernetRules(Usernet()).size(), 1u);
}

TEST_F(QemuHostFwdTest, AfterQemuRestartsAForgottenRuleIsMadeAgain) {
  ASSERT_TRUE(Request(*hostfwd, "tcp", 8080));
  ASSERT_TRUE(TcpConnects(8080));

  // Only QEMU is replaced. The registry lives on and still remembers a rule that the new process
  // does not have.
  StartQemu();
  EXPECT_FALSE(TcpConnects(8080));
  auto use = Await(io, hostfwd->Acquire(net::Proto::Tcp, 8080, "20.20.20.21"));
  ASSERT_TRUE(use);
  // Gone tells the registry that its remembered rule no longer works, so the next Request has to
  // make it anew instead of reusing the record.
  hostfwd->Release(*use, lease::TargetEnd::Gone);  // the dial was refused
  EXPECT_TRUE(Request(*hostfwd, "tcp", 8080));
  EXPECT_TRUE(TcpConnects(8080));
  EXPECT_TRUE(Listed(Usernet(), net::Proto::Tcp, 8080));
}

TEST(QemuUnixMonitor, RunsCommandsOverAUnixSocket) {
  char dir[] = "/tmp/ondavel-qmp-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so the template must be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/qmp.sock";
  {
    QemuOptions options;
    // QEMU creates the socket and listens on it, and wait=off lets it start without a client being
    // connected.
    options.qmp = "unix:" + path + ",server=on,wait=off";
    // Scoped to the inner block so that QEMU is gone before the directory holding its socket is
    // removed.
    QemuProcess qemu(options);
    ASSERT_TRUE(qemu.WaitForQmp()) << qemu.Output();

    asio::io_context io;
    auto qmp = *qemu::NewSocketQmp(io.get_executor(), "unix", path);
    ASSERT_FALSE(Await(io, qmp->Connect()));
    auto made = Await(io, qmp->Execute("hostfwd_add", {"tcp::8080-20.20.20.21:8080"}));
    auto usernet = Await(io, qmp->Execute("info", {"usernet"}));
    EXPECT_FALSE(Await(io, qmp->Disconnect()));
    // Checked only after Disconnect, so the session is closed even when a command failed, and
    // before either result is dereferenced.
    ASSERT_TRUE(made && usernet);
    // The monitor prints nothing when hostfwd_add succeeds; text in the reply would be an error
    // message.
    EXPECT_EQ(*made, "");
    EXPECT_TRUE(Listed(*usernet, net::Proto::Tcp, 8080)) << *usernet;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondavel::testing
