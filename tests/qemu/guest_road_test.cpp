// The whole road: a client, the built service, QEMU's user network and the test guest
// (guest/README.md: echo on 22/80/8080, sink 5001, source 5002, UDP echo on 53/5353).
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <sys/resource.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "qemu/hostfwd.hpp"
#include "qemu/usernet.hpp"
#include "support/async_run.hpp"
#include "support/loopback_peers.hpp"
#include "support/netns.hpp"
#include "support/private_tmp.hpp"
#include "support/process_stats.hpp"
#include "support/qemu_process.hpp"
#include "support/service_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServicePort = protocol::kServicePort;
constexpr const char* kServiceAddr = "192.0.2.1";  // this side of the veth pair, for UDP clients
constexpr rlim_t kShellFileLimit = 1024;  // the usual soft open-files limit of a login shell

// Bytes that show a misplaced, lost or repeated chunk.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 256);
  return s;
}

// A client through the service port to `guestPort`; sends fail instead of blocking forever.
Fd Open(std::uint16_t guestPort) {
  Fd fd = TcpConnect(kServicePort);
  if (!fd.valid()) return fd;
  timeval limit{30, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!SendAll(fd.get(), WithHeader(guestPort))) return Fd();
  return fd;
}

// Sends `data` while reading the echo (the echo would fill both ways otherwise); what came back.
std::string Echoed(std::uint16_t guestPort, const std::string& data) {
  Fd fd = Open(guestPort);
  if (!fd.valid()) return "(no connection)";
  std::thread writer([&] { SendAll(fd.get(), data); });
  std::string back = RecvExact(fd.get(), data.size(), 60s);
  writer.join();
  return back;
}

// Asks the source port for n bytes: what arrived, and whether the connection then ended.
std::pair<std::string, bool> FromSource(std::size_t n) {
  Fd fd = Open(5002);
  if (!fd.valid() || !SendAll(fd.get(), std::to_string(n) + "\n")) return {"(no connection)", false};
  std::string got = RecvExact(fd.get(), n, 60s);
  return {got, WaitClosed(fd.get(), 15s)};
}

std::string SourceBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Sends n bytes to the sink and ends its input: the count the guest answers after the end.
std::string SinkCount(std::size_t n) {
  Fd fd = Open(5001);
  if (!fd.valid() || !SendAll(fd.get(), Pattern(n))) return "(no connection)";
  shutdown(fd.get(), SHUT_WR);
  return RecvExact(fd.get(), 64, 60s);
}

// A client whose connection the service ends instead of relaying: closed with nothing read.
bool EndedWithoutData(std::uint16_t guestPort) {
  Fd fd = Open(guestPort);
  if (!fd.valid()) return true;
  SendAll(fd.get(), "anyone?");
  return RecvExact(fd.get(), 1, 15s).empty() && WaitClosed(fd.get(), 1s);
}

class GuestRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateTmp(false));  // the SIGUSR1 dump and the console stay inside the test
    // QEMU listens with backlog 1; SYN cookies turn a connect burst into resets (guest/README.md).
    std::ofstream("/proc/sys/net/ipv4/tcp_syncookies") << "0\n";
    guest = std::make_unique<GuestQemu>();
    ASSERT_TRUE(guest->Boot()) << guest->Describe();
    RecordProperty("boot_ms", std::to_string(guest->BootTime().count()));
    peer = std::make_unique<PeerNamespace>(kServiceAddr, "192.0.2.2");
    ASSERT_TRUE(peer->Ready());
    StartService();
  }

  void StartService() {
    service = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(service->WaitReady()) << service->Output();
  }

  // Boots QEMU again with the open-files limit of a shell (QEMU inherits it; the test keeps its own).
  void RebootWithShellFileLimit() {
    ASSERT_EQ(guest->Stop(), 0);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit shell = saved;
    shell.rlim_cur = std::min<rlim_t>(kShellFileLimit, saved.rlim_max);
    setrlimit(RLIMIT_NOFILE, &shell);
    const bool booted = guest->Boot();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(booted) << guest->Describe();
  }

  // A UDP socket in the peer namespace bound to source port `guestPort`: free there, whatever
  // QEMU holds on this side.
  Fd UdpClient(std::uint16_t guestPort) const {
    Fd fd;
    peer->Run([&] { fd = UdpSocket(guestPort, "0.0.0.0"); });
    return fd;
  }

  // One datagram through the service from source port `guestPort`: the reply, if it came from the service port.
  std::string UdpRoundTrip(std::uint16_t guestPort, const std::string& data, std::chrono::milliseconds wait = 5s) {
    Fd fd = UdpClient(guestPort);
    if (!fd.valid() || !SendTo(fd.get(), data, kServicePort, kServiceAddr)) return "(cannot send)";
    auto reply = RecvFrom(fd.get(), wait);
    if (!reply) return "(no reply)";
    if (reply->fromHost != kServiceAddr || reply->fromPort != kServicePort)
      return "(reply from " + reply->fromHost + ":" + std::to_string(reply->fromPort) + ")";
    return reply->data;
  }

  // "info usernet" through a monitor session of the test's own.
  std::string Usernet() { return UsernetTable(); }

  void ExpectServiceAlive() { EXPECT_FALSE(service->WaitExit(0ms)) << service->Output(); }

  bool MonitorAnswered(const std::string& resp) const {
    for (const LogLine& l : service->LinesWithMessage("hmp over qmp executed")) {
      if (l.Field("resp") == resp) return true;
    }
    return false;
  }

  std::unique_ptr<GuestQemu> guest;
  std::unique_ptr<PeerNamespace> peer;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(GuestRoadTest, DataCrossesIntactBothWaysOnEveryPort) {
  const std::string mb = Pattern(1 << 20);
  for (std::uint16_t port : {22, 80, 8080}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(Echoed(port, mb) == mb);
  }
  auto [source, closed] = FromSource(1 << 20);
  EXPECT_TRUE(source == SourceBytes(1 << 20));
  EXPECT_TRUE(closed);
  // The answer to a client that has ended its input still arrives.
  EXPECT_EQ(SinkCount(1 << 20), std::to_string(1 << 20) + "\n");
  // An SSH-like session through the client in ProxyCommand mode: banner and packets out, the same
  // back, and a clean end once its input ends.
  {
    ProcessOptions opts;
    opts.binary = "/bin/sh";
    opts.args = {"-c", "printf 'SSH-2.0-OpenSSH_9.2p1 Debian-2\\r\\n\\000\\000\\001\\024\\012\\024kex' | " +
                           std::string(ONDAVEL_CONNECT_BIN) + " 127.0.0.1 22"};
    ServiceProcess session(opts);
    EXPECT_EQ(session.WaitExit(30s), 0) << session.Output();
    EXPECT_EQ(session.Output(), std::string("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\0\0\1\24\n\24kex", 41));
  }
  // Several clients of one port at once, each with its own stream.
  std::vector<std::string> echoed(6);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < echoed.size(); ++i) {
    clients.emplace_back([&, i] { echoed[i] = Echoed(80, "client " + std::to_string(i) + Pattern(4096 * i)); });
  }
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < echoed.size(); ++i) EXPECT_EQ(echoed[i], "client " + std::to_string(i) + Pattern(4096 * i));

  for (std::uint16_t port : {53, 5353}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(UdpRoundTrip(port, "query " + std::to_string(port)), "query " + std::to_string(port));
    EXPECT_EQ(UdpRoundTrip(port, Pattern(8000)), Pattern(8000));  // one datagram, fragmented on the way
  }
  EXPECT_TRUE(service->LinesWithMessage("error when forward connection").empty()) << service->Output();
  // A guest port nothing listens on: connected, then closed by the guest's reset.
  // Its rule serves nobody and is removed again.
  EXPECT_TRUE(EndedWithoutData(9));
  EXPECT_EQ(UdpRoundTrip(9, "nobody", 500ms), "(no reply)");
  auto removed = service->WaitForMessage("hostfwd rule removed");
  ASSERT_TRUE(removed) << service->Output();
  EXPECT_EQ(removed->fields.dump(), R"({"rule":"tcp::9","reason":"unanswered"})");

  service->Signal(SIGUSR1);
  auto ports = service->WaitForMessage("qemu hostfwd port info");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->fields.dump(), R"({"tcp":[22,80,5001,5002,8080],"udp":[9,53,5353]})");
  ExpectServiceAlive();
  EXPECT_TRUE(guest->Running()) << guest->Describe();
}

// The service restarted while QEMU kept its rules: QEMU refuses to make them again, and its table
// shows they are there.
TEST_F(GuestRoadTest, RestartedServiceReachesPortsQemuStillForwards) {
  ASSERT_EQ(Echoed(80, "before"), "before");
  ASSERT_EQ(UdpRoundTrip(53, "before"), "before");
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitExit(), 0);

  StartService();
  EXPECT_EQ(Echoed(80, "after"), "after");
  EXPECT_EQ(UdpRoundTrip(53, "after"), "after");
  EXPECT_EQ(Echoed(8080, "new port"), "new port");
  EXPECT_TRUE(service->LinesWithMessage("failed to execute hostfwd_add").empty()) << service->Output();
  EXPECT_TRUE(MonitorAnswered("Could not set up host forwarding rule 'tcp::80-20.20.20.21:80'\r\n"));
  EXPECT_TRUE(MonitorAnswered("Could not set up host forwarding rule 'udp::53-20.20.20.21:53'\r\n"));
  const std::string usernet = Usernet();
  EXPECT_TRUE(qemu::UsernetListsRule(usernet, net::Proto::Tcp, 80, "20.20.20.21", 80)) << usernet;
  EXPECT_TRUE(qemu::UsernetListsRule(usernet, net::Proto::Udp, 53, "20.20.20.21", 53)) << usernet;

  service->Signal(SIGUSR1);
  auto ports = service->WaitForMessage("qemu hostfwd port info");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->fields.dump(), R"({"tcp":[80,8080],"udp":[53]})");
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitExit(), 0);
}

// The host runs its own sshd on 22 and a UDP client that holds its source port: QEMU cannot make
// the usual rules, and the guest's ports are reached through loopback ports QEMU picks.
TEST_F(GuestRoadTest, GuestPortsHeldOnTheHostAreReachedThroughLoopbackPorts) {
  TcpEchoServer hostSshd(22, "0.0.0.0");
  EXPECT_EQ(Echoed(22, "SSH-2.0-client\r\n"), "SSH-2.0-client\r\n");
  EXPECT_EQ(hostSshd.Accepted(), 0);

  // A UDP client on the QEMU host itself, on the source port it wants.
  auto hostUdpRoundTrip = [&](const std::string& data) -> std::string {
    Fd fd = UdpSocket(5353, "127.0.0.1");
    if (!fd.valid() || !SendTo(fd.get(), data, kServicePort, "127.0.0.1")) return "(cannot send)";
    auto reply = RecvFrom(fd.get(), 5s);
    if (!reply) return "(no reply)";
    if (reply->fromPort != kServicePort) return "(reply from port " + std::to_string(reply->fromPort) + ")";
    return reply->data;
  };
  EXPECT_EQ(hostUdpRoundTrip("from the host"), "from the host");

  auto loopbackRule = [&](net::Proto proto, int port) {
    return qemu::FindRuleTo(Usernet(), proto, "20.20.20.21", port).value_or(qemu::UsernetRule{});
  };
  const qemu::UsernetRule ssh = loopbackRule(net::Proto::Tcp, 22);
  EXPECT_EQ(ssh.hostAddr, "127.0.0.1");
  EXPECT_EQ(loopbackRule(net::Proto::Udp, 5353).hostAddr, "127.0.0.1");
  auto dump = TakeDump(*service);
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("tcp 22 -> 127.0.0.1:" + std::to_string(ssh.hostPort)), std::string::npos) << *dump;
  auto ports = service->WaitForMessage("qemu hostfwd port info");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->fields.dump(), R"({"tcp":[22],"udp":[5353]})");  // guest ports

  // A restarted service uses the loopback rule QEMU kept: no second rule to the port.
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitExit(), 0);
  StartService();
  EXPECT_EQ(Echoed(22, "after restart"), "after restart");
  auto rulesTo22 = [&] {
    auto rules = qemu::ParseUsernetRules(Usernet());
    return std::ranges::count_if(rules, [](const auto& r) { return r.guestPort == 22; });
  };
  EXPECT_EQ(rulesTo22(), 1);
  EXPECT_EQ(loopbackRule(net::Proto::Tcp, 22).hostPort, ssh.hostPort);

  // A restarted QEMU: the refused dial maps the port anew.
  ASSERT_EQ(guest->Stop(), 0);
  ASSERT_TRUE(guest->Boot()) << guest->Describe();
  EXPECT_EQ(Echoed(22, "after qemu restart"), "after qemu restart");
  EXPECT_EQ(hostUdpRoundTrip("again"), "again");
  EXPECT_EQ(rulesTo22(), 1);
  EXPECT_EQ(hostSshd.Accepted(), 0);
  ExpectServiceAlive();
}

// A port scan through the service, TCP and UDP, against a QEMU with the usual open-files limit of
// a shell: QEMU keeps only a bounded number of rules, and served ports, old and new, still work.
TEST_F(GuestRoadTest, PortScanLeavesQemuWithinItsBudget) {
  ASSERT_NO_FATAL_FAILURE(RebootWithShellFileLimit());
  ASSERT_EQ(Echoed(80, "served"), "served");
  const int baseline = OpenFds(guest->Pid());

  std::atomic<bool> spraying{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (spraying) {
      peak = std::max(peak.load(), OpenFds(guest->Pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto sprayStart = std::chrono::steady_clock::now();
  constexpr int kPorts = 2000;
  std::vector<std::thread> scanners;
  for (int t = 0; t < 8; ++t) {
    scanners.emplace_back([t] {
      for (int port = 20000 + t; port < 20000 + kPorts; port += 8) {
        Fd fd = TcpConnect(kServicePort);
        if (fd.valid() && SendAll(fd.get(), WithHeader(static_cast<std::uint16_t>(port), "x"))) WaitClosed(fd.get(), 5s);
      }
    });
  }
  for (auto& s : scanners) s.join();
  peer->Run([&] {
    for (int port = 30000; port < 30000 + kPorts; ++port) {
      Fd fd = UdpSocket(static_cast<std::uint16_t>(port), "0.0.0.0");
      SendTo(fd.get(), "probe", kServicePort, kServiceAddr);
      if (port % 32 == 0) std::this_thread::sleep_for(10ms);  // a scanner's pace, within the kernel's buffers
    }
  });
  const auto sprayTime = std::chrono::steady_clock::now() - sprayStart;
  std::this_thread::sleep_for(2s);  // the last removals go through the monitor
  spraying = false;
  sampler.join();
  const int after = OpenFds(guest->Pid());
  RecordProperty("qemu_fds_baseline", baseline);
  RecordProperty("qemu_fds_peak", peak.load());
  RecordProperty("qemu_fds_after", after);
  RecordProperty("spray_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sprayTime).count()));
  EXPECT_LE(after - baseline, static_cast<int>(qemu::kMaxRules));
  EXPECT_LT(peak.load(), static_cast<int>(kShellFileLimit));

  // Old and brand-new served ports, TCP and UDP; the new one takes the room of a scanned rule.
  EXPECT_EQ(Echoed(80, "still served"), "still served");
  const auto firstByteStart = std::chrono::steady_clock::now();
  EXPECT_EQ(Echoed(8080, "new port"), "new port");
  RecordProperty("new_port_first_echo_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - firstByteStart).count()));
  EXPECT_EQ(UdpRoundTrip(5353, "new udp port"), "new udp port");
  // Removed rules gave their host ports back.
  for (int port : {20000, 20001, 30000, 30001}) {
    SCOPED_TRACE(port);
    Fd held = port < 30000 ? Fd(socket(AF_INET, SOCK_STREAM, 0)) : UdpSocket(static_cast<std::uint16_t>(port), "0.0.0.0");
    if (port < 30000) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      EXPECT_EQ(bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      EXPECT_TRUE(held.valid());
    }
  }
  EXPECT_TRUE(guest->Running()) << guest->Describe();
  ExpectServiceAlive();
}

// Every relay holds one of QEMU's descriptors: idle connections from one address, more than a QEMU
// started from a shell has descriptors, must leave it room for everyone else.
TEST_F(GuestRoadTest, IdleConnectionsFromOneAddressLeaveQemuRoom) {
  ASSERT_NO_FATAL_FAILURE(RebootWithShellFileLimit());
  ASSERT_EQ(Echoed(8080, "served"), "served");

  constexpr int kIdle = 1100;
  std::vector<Fd> idle;
  int relayed = 0, hung = 0;
  for (int i = 0; i < kIdle && hung < 3; ++i) {
    Fd fd = Open(8080);
    if (!fd.valid() || !SendAll(fd.get(), "i")) continue;
    // A relayed one echoes its byte and stays open, idle; one beyond the bound is closed at once.
    // One that does neither waits on a QEMU out of descriptors.
    if (RecvExact(fd.get(), 1, 2s) == "i") {
      ++relayed;
      idle.push_back(std::move(fd));
    } else if (!WaitClosed(fd.get(), 10ms)) {
      ++hung;
    }
  }
  EXPECT_EQ(hung, 0) << "connections neither relayed nor refused after " << relayed << " relays";
  const int qemuFds = OpenFds(guest->Pid());
  RecordProperty("relayed_from_one_address", relayed);
  RecordProperty("qemu_fds_with_idle_relays", qemuFds);
  EXPECT_GT(relayed, 0);
  EXPECT_LT(relayed, kIdle);
  EXPECT_LT(qemuFds, static_cast<int>(kShellFileLimit) - 256) << "QEMU near its descriptor limit";

  // A client from another address is still relayed, and the guest still reaches out.
  std::string fromPeer;
  peer->Run([&] {
    Fd fd = TcpConnect(kServicePort, kServiceAddr);
    if (fd.valid() && SendAll(fd.get(), WithHeader(8080, "other address"))) fromPeer = RecvExact(fd.get(), 13, 10s);
  });
  EXPECT_EQ(fromPeer, "other address");
  EXPECT_EQ(UdpRoundTrip(5353, "udp too"), "udp too");
  auto dump = TakeDump(*service);
  ASSERT_TRUE(dump);
  EXPECT_EQ(DumpCount(*dump, "clients refused over the live cap"), kIdle - relayed);

  // The places come back once the idle ones go.
  idle.clear();
  bool servedAgain = false;
  for (int i = 0; i < 50 && !servedAgain; ++i) {
    servedAgain = Echoed(8080, "again") == "again";
    if (!servedAgain) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(servedAgain);
  EXPECT_TRUE(guest->Running()) << guest->Describe();
  ExpectServiceAlive();
}

// QEMU stopped and started again under a running service: clients are turned away cleanly while it
// is down and reach the guest again once it is back, on ports used before and on new ones.
TEST_F(GuestRoadTest, QemuRestartUnderTheService) {
  ASSERT_EQ(Echoed(80, "first"), "first");
  ASSERT_EQ(UdpRoundTrip(53, "first"), "first");
  ASSERT_EQ(guest->Stop(), 0);

  for (std::uint16_t port : {80, 8080}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(EndedWithoutData(port));
  }
  EXPECT_EQ(UdpRoundTrip(53, "down", 1s), "(no reply)");
  ExpectServiceAlive();

  ASSERT_TRUE(guest->Boot()) << guest->Describe();
  for (std::uint16_t port : {80, 8080, 22}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Echoed(port, "back " + std::to_string(port)), "back " + std::to_string(port));
  }
  EXPECT_EQ(UdpRoundTrip(53, "back"), "back");
  EXPECT_EQ(UdpRoundTrip(5353, "new"), "new");
  ExpectServiceAlive();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitExit(), 0);
}

}  // namespace
}  // namespace ondavel::testing
