// The operator's settings against the whole binary: the addresses served, the guest ports offered,
// the record of each relay and flow, and the metrics with their scrapers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "netns.hpp"
#include "private_tmp.hpp"
#include "process_stats.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;
constexpr std::uint16_t kEchoPort = 8080;
constexpr const char* kMetrics = "127.0.0.1:9100";

bool Digits(const std::string& s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); }

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 256);
  return s;
}

// Sends `data` on a relayed connection while reading its echo; what came back.
std::string EchoThrough(int fd, const std::string& data) {
  std::thread writer([&] { SendAll(fd, data); });
  std::string back = RecvExact(fd, data.size(), 30s);
  writer.join();
  return back;
}

// Every "start accepting request" and "start reading request" of `forwarders` forwarders each.
bool WaitAllReady(ServiceProcess& service, int forwarders) {
  int tcp = 0, udp = 0;
  return service
      .WaitForLine([&](const LogLine& l) {
        tcp += l.message == "start accepting request";
        udp += l.message == "start reading request";
        return tcp == forwarders && udp == forwarders;
      })
      .has_value();
}

ProcessOptions WithEnv(std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.env = std::move(env);
  return o;
}

// One scrape by curl: its standard output, or none when it failed.
std::optional<std::string> Scrape(const std::string& url = std::string("http://") + kMetrics + "/metrics") {
  ProcessOptions o;
  o.binary = "/usr/bin/curl";
  o.args = {"-sS", "--fail", "--max-time", "10", url};
  ServiceProcess curl(o);
  if (curl.WaitExit(15s) != 0) return std::nullopt;
  return curl.Output();
}

// The value of one sample line ("name{labels} value"), -1 when absent.
long long Sample(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size() + 2));
}

TEST(ListenAddresses, OnlyTheNamedAddressServes) {
  PeerNamespace peer("192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(peer.Ready());
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ServiceProcess service(WithEnv({{"ONDAVEL_LISTEN", "192.0.2.1"}}));
  ASSERT_TRUE(service.WaitReady()) << service.Output();

  // Not on loopback, TCP or UDP.
  EXPECT_FALSE(TcpConnect(kServicePort, "127.0.0.1").valid());
  {
    UdpEchoServer udpEcho{5353};
    Fd udp = UdpSocket(5353, "127.0.0.2");
    ASSERT_TRUE(udp.valid());
    ASSERT_TRUE(SendTo(udp.get(), "nobody serves here", kServicePort, "127.0.0.1"));
    EXPECT_FALSE(RecvFrom(udp.get(), 500ms));
  }
  // On the named address, from the other namespace: relayed.
  std::string back;
  peer.Run([&] {
    Fd fd = TcpConnect(kServicePort, "192.0.2.1");
    if (fd.valid() && SendAll(fd.get(), WithHeader(kEchoPort, "through"))) back = RecvExact(fd.get(), 7);
  });
  EXPECT_EQ(back, "through");
  EXPECT_TRUE(service.LinesWithMessage("start listening").size() == 2);
  for (const auto& l : service.LinesWithMessage("start listening")) EXPECT_EQ(l.Field("addr"), "192.0.2.1:" + std::to_string(kServicePort));
}

TEST(ListenAddresses, SeveralAddressesIPv6Included) {
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ServiceProcess service(WithEnv({{"ONDAVEL_LISTEN", "127.0.0.2, [::1]"}}));
  ASSERT_TRUE(WaitAllReady(service, 2)) << service.Output();
  EXPECT_FALSE(TcpConnect(kServicePort, "127.0.0.1").valid());
  Fd fd = TcpConnect(kServicePort, "127.0.0.2");
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort, "v4")));
  EXPECT_EQ(RecvExact(fd.get(), 2), "v4");

  Fd v6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kServicePort);
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_TRUE(SendAll(v6.get(), WithHeader(kEchoPort, "v6")));
  EXPECT_EQ(RecvExact(v6.get(), 2), "v6");
  // Stop reaches every listener.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0) << service.Output();
}

// One service on two addresses: each bound on live clients counts the clients of both, as it would
// those of one. The second client, through the other address, is one too many.
TEST(ListenAddresses, BoundsHoldForTheServiceWhateverItListensOn) {
  struct Case {
    const char* setting;
    bool udp;
  } cases[] = {{"ONDAVEL_MAX_RELAYS", false},
               {"ONDAVEL_MAX_RELAYS_PER_ADDRESS", false},
               {"ONDAVEL_MAX_FLOWS", true},
               {"ONDAVEL_MAX_FLOWS_PER_ADDRESS", true}};
  ASSERT_TRUE(PrivateTmp(false));
  PeerNamespace peer("192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(peer.Ready());
  ASSERT_EQ(std::system("ip addr add 192.0.2.9/24 dev ondavel-l"), 0);
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  UdpEchoServer udpEcho{5353};
  UdpEchoServer udpEcho2{5354};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ServiceProcess service(WithEnv({{"ONDAVEL_LISTEN", "192.0.2.1,192.0.2.9"}, {c.setting, "1"}, {"DEBUG", "y"}}));
    ASSERT_TRUE(WaitAllReady(service, 2)) << service.Output();
    Fd first, second;  // held until the dump is read
    if (!c.udp) {
      std::string back;
      bool closed = false;
      peer.Run([&] {
        first = TcpConnect(kServicePort, "192.0.2.1");
        if (first.valid() && SendAll(first.get(), WithHeader(kEchoPort, "one"))) back = RecvExact(first.get(), 3);
        second = TcpConnect(kServicePort, "192.0.2.9");
        closed = second.valid() && SendAll(second.get(), WithHeader(kEchoPort, "two")) && WaitClosed(second.get());
      });
      EXPECT_EQ(back, "one");
      EXPECT_TRUE(closed);
    } else {
      peer.Run([&] {
        first = UdpSocket(5353, "0.0.0.0");
        second = UdpSocket(5354, "0.0.0.0");
      });
      ASSERT_TRUE(SendTo(first.get(), "one", kServicePort, "192.0.2.1"));
      auto reply = RecvFrom(first.get());
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->data, "one");
      ASSERT_TRUE(SendTo(second.get(), "two", kServicePort, "192.0.2.9"));
      // The datagram's line comes before it is routed, and nothing between them waits.
      ASSERT_TRUE(service.WaitForLine([](const LogLine& l) {
        return l.message == "start forward packet" && l.raw.contains(":5354");
      })) << service.Output();
    }
    auto dump = TakeDump(service);
    ASSERT_TRUE(dump);
    EXPECT_EQ(DumpCount(*dump, "clients refused over the live cap"), 1);
    EXPECT_EQ(DumpCount(*dump, c.udp ? "live udp flows" : "live tcp relays"), 1);
  }
  for (const auto& command : monitor.Commands()) EXPECT_FALSE(command.contains("5354")) << command;
}

// QEMU with loopback rules only, as on a host with several VMs: each rule to a guest port of
// `hostPorts` gets its host port there (where the test's echo server stands in for the guest), and
// "info usernet" lists the rules made; a rule to any other port is refused.
FakeMonitor::Handler LoopbackQemu(std::map<std::string, int> hostPorts) {
  auto listed = std::make_shared<std::string>();
  return [hostPorts = std::move(hostPorts), listed](const std::string& line) {
    if (line == "info usernet") {
      return FakeMonitor::Ok("Hub -1 (n0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port "
                             "RecvQ SendQ\r\n" + *listed);
    }
    // "hostfwd_add tcp:127.0.0.1:0-20.20.20.21:8080"
    const std::string proto = line.substr(line.find(' ') + 1, 3);
    const std::string guestPort = line.substr(line.rfind(':') + 1);
    auto it = hostPorts.find(proto + ":" + guestPort);
    if (!line.starts_with("hostfwd_add ") || !line.contains(":127.0.0.1:0-") || it == hostPorts.end()) {
      return FakeMonitor::Ok("Could not set up host forwarding rule '" + line.substr(line.find(' ') + 1) + "'\r\n");
    }
    *listed += "  " + std::string(proto == "tcp" ? "TCP" : "UDP") + "[HOST_FORWARD]  14       127.0.0.1  " +
               std::to_string(it->second) + "     20.20.20.21  " + guestPort + "     0     0\r\n";
    return FakeMonitor::Ok();
  };
}

// One service of several on a host: it serves TCP and UDP at the port of its entry and nowhere
// else, and no client can have that port forwarded, which would lead back into the service.
TEST(ListenAddresses, EntryWithAPortServesThereOnly) {
  constexpr std::uint16_t kOwnPort = 49210;
  FakeMonitor monitor(LoopbackQemu({{"tcp:8080", 18080}, {"udp:5353", 15353}}));
  TcpEchoServer echo{18080};
  UdpEchoServer udpEcho{15353};
  ServiceProcess service(WithEnv({{"ONDAVEL_LISTEN", "127.0.0.1:49210"}, {"ONDAVEL_LOOPBACK_RULES", "y"}}));
  ASSERT_TRUE(service.WaitReady()) << service.Output();
  auto listening = service.LinesWithMessage("start listening");
  ASSERT_EQ(listening.size(), 2u) << service.Output();
  for (const auto& l : listening) EXPECT_EQ(l.Field("addr"), "127.0.0.1:49210") << l.raw;

  Fd tcp = TcpConnect(kOwnPort);
  ASSERT_TRUE(SendAll(tcp.get(), WithHeader(kEchoPort, "tcp through 49210")));
  EXPECT_EQ(RecvExact(tcp.get(), 17), "tcp through 49210") << service.Output();
  Fd udp = UdpSocket(5353, "127.0.0.2");
  ASSERT_TRUE(SendTo(udp.get(), "udp through 49210", kOwnPort));
  auto reply = RecvFrom(udp.get());
  ASSERT_TRUE(reply) << service.Output();
  EXPECT_EQ(reply->data, "udp through 49210");
  EXPECT_EQ(reply->fromPort, kOwnPort);
  EXPECT_EQ(udpEcho.Received(), 1);

  // Nothing at the designed port: no TCP listener, and UDP 49199 free on every address.
  EXPECT_FALSE(TcpConnect(kServicePort).valid());
  EXPECT_NO_THROW(UdpSocket(kServicePort, "0.0.0.0"));

  // The service's own port, named by a TCP client and as a datagram's source port: refused
  // without a monitor session.
  const auto commandsBefore = monitor.Commands().size();
  Fd loop = TcpConnect(kOwnPort);
  ASSERT_TRUE(SendAll(loop.get(), WithHeader(kOwnPort, "loop?")));
  EXPECT_TRUE(WaitClosed(loop.get()));
  Fd fromOwnPort = UdpSocket(kOwnPort, "127.0.0.2");
  ASSERT_TRUE(SendTo(fromOwnPort.get(), "loop?", kOwnPort));
  ASSERT_TRUE(service.WaitForMessage("target is forward service")) << service.Output();
  ASSERT_TRUE(service.WaitForMessage("target is forward services")) << service.Output();
  EXPECT_EQ(monitor.Commands().size(), commandsBefore);
  for (const auto& c : monitor.Commands()) EXPECT_FALSE(c.contains("49210")) << c;
}

// Entries at different ports: each serves at its own, and every port of the service, whichever
// entry a client comes through, is refused before the monitor is asked.
TEST(ListenAddresses, MixedPortsRefuseEveryServicePort) {
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ServiceProcess service(WithEnv({{"ONDAVEL_LISTEN", "127.0.0.1:49210, 127.0.0.2"}}));
  ASSERT_TRUE(WaitAllReady(service, 2)) << service.Output();
  struct Case {
    const char* host;
    std::uint16_t port;  // where the client connects
    std::uint16_t guestPort;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1", 49210, kEchoPort, true},
      {"127.0.0.2", kServicePort, kEchoPort, true},
      {"127.0.0.2", kServicePort, 49210, false},
      {"127.0.0.1", 49210, kServicePort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " naming " + std::to_string(c.guestPort));
    Fd fd = TcpConnect(c.port, c.host);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(SendAll(fd.get(), WithHeader(c.guestPort, "hello")));
    if (c.served) {
      EXPECT_EQ(RecvExact(fd.get(), 5), "hello");
    } else {
      EXPECT_TRUE(WaitClosed(fd.get()));
    }
  }
  // A datagram from the other entry's port, to the designed one.
  Fd udp = UdpSocket(49210, "127.0.0.3");
  ASSERT_TRUE(SendTo(udp.get(), "loop?", kServicePort, "127.0.0.2"));
  std::size_t refusals = 0;
  ASSERT_TRUE(service.WaitForLine([&](const LogLine& l) {
    return l.message == "target is not forwarded into the guest" && l.Field("target") == "127.0.0.1:49210" &&
           ++refusals == 2;
  })) << service.Output();
  EXPECT_EQ(monitor.Commands(), std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:8080"});
  EXPECT_EQ(service.LinesWithMessage("start listening").size(), 4u);
}

TEST(OperatorSettings, BadValueIsOneFatalLineAndStatusOne) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ONDAVEL_LISTEN", "::1"},
           {"ONDAVEL_LISTEN", "127.0.0.1:0"},
           {"ONDAVEL_LISTEN", "[::1]:65536"},
           {"ONDAVEL_LISTEN", "[::1:49210"},
           {"ONDAVEL_PORTS", "22,80-"},
           {"ONDAVEL_METRICS", "localhost:9100"}}) {
    SCOPED_TRACE(value);
    SCOPED_TRACE(name);
    ServiceProcess service(WithEnv({{name, value}}));
    EXPECT_EQ(service.WaitExit(), 1);
    auto fatal = service.LinesWithMessage("invalid setting");
    ASSERT_EQ(fatal.size(), 1u) << service.Output();
    EXPECT_EQ(fatal[0].level, "FATAL");
    EXPECT_EQ(fatal[0].Field("name"), name);
    EXPECT_EQ(fatal[0].Field("value"), value);
    EXPECT_TRUE(service.LinesWithMessage("start listening").empty());
  }
}

TEST(OperatorSettings, ListenAddressNotOnTheHostIsFatal) {
  ServiceProcess service(WithEnv({{"ONDAVEL_LISTEN", "192.0.2.77"}}));
  EXPECT_EQ(service.WaitExit(), 1);
  auto fatal = service.LinesWithMessage("failed to create tcp forwarder");
  ASSERT_EQ(fatal.size(), 1u) << service.Output();
  EXPECT_EQ(fatal[0].level, "FATAL");
  EXPECT_EQ(fatal[0].Field("error"), "ONDAVEL_LISTEN address 192.0.2.77: Cannot assign requested address");
}

TEST(OfferedPorts, UnlistedPortRefusedWithoutMonitorSession) {
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  TcpEchoServer unlisted{9000};
  UdpEchoServer udpUnlisted{9001};
  ServiceProcess service(WithEnv({{"ONDAVEL_PORTS", "22," + std::to_string(protocol::kMonitorPort) + ",8000-8999"}}));
  ASSERT_TRUE(service.WaitReady()) << service.Output();

  Fd refused = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(refused.get(), WithHeader(9000, "let me in")));
  EXPECT_TRUE(WaitClosed(refused.get()));
  auto line = service.WaitForMessage("target is not forwarded into the guest");
  ASSERT_TRUE(line) << service.Output();
  EXPECT_EQ(line->Field("target"), "127.0.0.1:9000");
  // Listed, but a port of the host side: still never forwarded.
  Fd excluded = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(excluded.get(), WithHeader(protocol::kMonitorPort, "monitor?")));
  EXPECT_TRUE(WaitClosed(excluded.get()));
  // A datagram from an unlisted source port is dropped.
  Fd udp = UdpSocket(9001, "127.0.0.2");
  ASSERT_TRUE(SendTo(udp.get(), "dropped", kServicePort));
  std::size_t refusals = 0;
  ASSERT_TRUE(service.WaitForLine(
      [&](const LogLine& l) { return l.message == "target is not forwarded into the guest" && ++refusals == 3; }))
      << service.Output();
  EXPECT_EQ(udpUnlisted.Received(), 0);
  EXPECT_EQ(unlisted.Accepted(), 0);
  EXPECT_EQ(monitor.Connections(), 0);

  // A listed port is relayed.
  Fd fd = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort, "listed")));
  EXPECT_EQ(RecvExact(fd.get(), 6), "listed");
  EXPECT_EQ(monitor.Commands(), std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:8080"});
}

TEST(AccessLog, OneLinePerRelayAndFlowWithTheirBytes) {
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  UdpEchoServer udpEcho{5353};
  ServiceProcess service(WithEnv({{"ONDAVEL_ACCESS_LOG", "y"}}));
  ASSERT_TRUE(service.WaitReady()) << service.Output();

  const std::string mb = Pattern(1 << 20);
  for (int i = 0; i < 2; ++i) {
    Fd fd = TcpConnect(kServicePort);
    ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort)));
    ASSERT_TRUE(EchoThrough(fd.get(), mb) == mb);
  }
  std::size_t ended = 0;
  ASSERT_TRUE(service.WaitForLine([&](const LogLine& l) { return l.message == "connection ended" && ++ended == 2; }))
      << service.Output();
  for (const auto& l : service.LinesWithMessage("connection ended")) {
    EXPECT_EQ(l.level, "INFO");
    EXPECT_EQ(l.module, "access");
    EXPECT_TRUE(l.Field("client").starts_with("127.0.0.1:") && Digits(l.Field("client").substr(10))) << l.raw;
    EXPECT_EQ(l.Field("guestPort"), "8080");
    EXPECT_EQ(l.Field("target"), "127.0.0.1:8080");
    EXPECT_EQ(l.Field("toGuest"), std::to_string(1 << 20));
    EXPECT_EQ(l.Field("toClient"), std::to_string(1 << 20));
    EXPECT_TRUE(Digits(l.Field("durationMs"))) << l.raw;
    EXPECT_EQ(l.Field("end"), "client closed");
  }

  // 1 MiB each way through one UDP flow, a datagram at a time so that none is lost on the way.
  // From another host: a local socket at the port of a rule could only be QEMU's own.
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd udp;
  peer.Run([&] { udp = UdpSocket(5353, "0.0.0.0"); });
  ASSERT_TRUE(udp.valid());
  std::size_t back = 0;
  for (std::size_t off = 0; off < mb.size(); off += 4096) {
    ASSERT_TRUE(SendTo(udp.get(), mb.substr(off, 4096), kServicePort, "192.0.2.1"));
    auto reply = RecvFrom(udp.get());
    ASSERT_TRUE(reply) << "no reply at " << off;
    back += reply->data.size();
  }
  EXPECT_EQ(back, mb.size());
  EXPECT_TRUE(service.LinesWithMessage("flow ended").empty());
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
  auto flows = service.LinesWithMessage("flow ended");
  ASSERT_EQ(flows.size(), 1u) << service.Output();
  EXPECT_EQ(flows[0].Field("client"), "192.0.2.2:5353");
  EXPECT_EQ(flows[0].Field("guestPort"), "5353");
  EXPECT_EQ(flows[0].Field("target"), "127.0.0.1:5353");
  EXPECT_EQ(flows[0].Field("toGuest"), std::to_string(1 << 20));
  EXPECT_EQ(flows[0].Field("toClient"), std::to_string(1 << 20));
  EXPECT_EQ(flows[0].Field("end"), "closed by service");
  EXPECT_EQ(service.LinesWithMessage("connection ended").size(), 2u);
}

TEST(AccessLog, HowARelayEnded) {
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ServiceProcess service(WithEnv({{"ONDAVEL_ACCESS_LOG", "y"}}));
  ASSERT_TRUE(service.WaitReady()) << service.Output();
  {
    Fd fd = TcpConnect(kServicePort);
    ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort, "bye")));
    ASSERT_EQ(RecvExact(fd.get(), 3), "bye");
    linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  auto reset = service.WaitForMessage("connection ended");
  ASSERT_TRUE(reset) << service.Output();
  EXPECT_EQ(reset->Field("end"), "reset");
  EXPECT_EQ(reset->Field("toGuest"), "3");
  EXPECT_EQ(reset->Field("toClient"), "3");
  EXPECT_TRUE(service.LinesWithMessage("flow ended").empty());
}

TEST(AccessLog, OffByDefault) {
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady()) << service.Output();
  {
    Fd fd = TcpConnect(kServicePort);
    ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort, "x")));
    ASSERT_EQ(RecvExact(fd.get(), 1), "x");
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
  EXPECT_TRUE(service.LinesWithMessage("connection ended").empty()) << service.Output();
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.WaitReady()) << service.Output(); }

  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ServiceProcess service{WithEnv({{"ONDAVEL_METRICS", kMetrics}, {"ONDAVEL_PORTS", "1-9999"}})};
};

TEST_F(Metrics, CountersMoveWhileRelaysRun) {
  auto before = Scrape();
  ASSERT_TRUE(before) << service.Output();
  EXPECT_EQ(Sample(*before, "ondavel_tcp_relays"), 0) << *before;
  EXPECT_EQ(Sample(*before, "ondavel_tcp_relays_total"), 0);

  Fd fd = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort)));
  ASSERT_EQ(EchoThrough(fd.get(), Pattern(100000)).size(), 100000u);
  Fd refused = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(refused.get(), WithHeader(10000)));
  ASSERT_TRUE(WaitClosed(refused.get()));

  auto during = Scrape();
  ASSERT_TRUE(during);
  EXPECT_EQ(Sample(*during, "ondavel_tcp_relays"), 1) << *during;
  EXPECT_EQ(Sample(*during, "ondavel_tcp_relays_total"), 1);
  EXPECT_EQ(Sample(*during, "ondavel_bytes_total{direction=\"client_to_guest\"}"), 100000);
  EXPECT_EQ(Sample(*during, "ondavel_bytes_total{direction=\"guest_to_client\"}"), 100000);
  EXPECT_EQ(Sample(*during, "ondavel_rules_made_total"), 1);
  EXPECT_EQ(Sample(*during, "ondavel_rules_held"), 1);
  EXPECT_EQ(Sample(*during, "ondavel_refusals_total{reason=\"not_offered\"}"), 1);
  EXPECT_GE(Sample(*during, "ondavel_monitor_round_trip_seconds_count"), 1);
  EXPECT_EQ(Sample(*during, "ondavel_monitor_round_trip_seconds_bucket{le=\"+Inf\"}"),
            Sample(*during, "ondavel_monitor_round_trip_seconds_count"));

  ASSERT_EQ(EchoThrough(fd.get(), Pattern(5000)).size(), 5000u);
  auto later = Scrape();
  ASSERT_TRUE(later);
  EXPECT_EQ(Sample(*later, "ondavel_bytes_total{direction=\"client_to_guest\"}"), 105000);
  fd = Fd();
  EXPECT_FALSE(Scrape(std::string("http://") + kMetrics + "/other"));
}

TEST_F(Metrics, HostileScrapersDoNotHurtRelays) {
  // A scraper that sends an endless request: closed once its request is too long, so its flood
  // fails long before its 100 MiB are out.
  Fd endless = TcpConnect(9100);
  ASSERT_TRUE(endless.valid());
  std::atomic<bool> floodFailed{false};
  std::thread flood([&] {
    const std::string junk(1024, 'x');
    for (int i = 0; i < 100 * 1024; ++i) {
      if (!SendAll(endless.get(), junk)) {
        floodFailed = true;
        break;
      }
    }
  });
  // Scrapers that connect and never send nor read, more than are served at once.
  std::vector<Fd> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(TcpConnect(9100));
  for (const auto& s : silent) ASSERT_TRUE(s.valid());

  // The relay moves its 4 MiB each way all the same.
  const std::string data = Pattern(4 << 20);
  Fd fd = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(fd.get(), WithHeader(kEchoPort)));
  EXPECT_TRUE(EchoThrough(fd.get(), data) == data);

  // Every hostile scraper is closed within the bounds, and a fair one is served again.
  for (const auto& s : silent) EXPECT_TRUE(WaitClosed(s.get(), 10s));
  flood.join();
  EXPECT_TRUE(floodFailed);
  auto scraped = Scrape();
  ASSERT_TRUE(scraped) << service.Output();
  EXPECT_EQ(Sample(*scraped, "ondavel_tcp_relays"), 1);
  EXPECT_TRUE(service.LinesWithMessage("metrics accept failed").empty()) << service.Output();
}

}  // namespace
}  // namespace ondavel::testing
