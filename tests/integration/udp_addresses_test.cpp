// UDP through a host with more than one address, IPv6 included: replies leave from the address the
// client sent to, and a datagram that arrived cut never goes on, whichever path it takes. The
// service runs in the test's namespace with its addresses on a link to a peer namespace, where the
// clients (and ondavel-connect) are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "netns.hpp"
#include "process_stats.hpp"
#include "protocol.hpp"
#include "service_process.hpp"
#include "support/sock_addr.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;
const std::string kConnect = ONDAVEL_CONNECT_BIN;

Fd BoundUdp(const std::string& host, std::uint16_t port) {
  const SockAddr a = SockAddr::Of(host, port);
  Fd s(socket(a.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid() || bind(s.get(), a.get(), a.len) != 0) return Fd{};
  return s;
}

bool SendDatagram(int fd, const std::string& data, const std::optional<SockAddr>& to = std::nullopt) {
  const ssize_t n = to ? sendto(fd, data.data(), data.size(), 0, to->get(), to->len) : send(fd, data.data(), data.size(), 0);
  return n == static_cast<ssize_t>(data.size());
}

struct Received {
  std::string data;
  std::string fromHost;
};

std::optional<Received> ReceiveDatagram(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::string buf(70000, '\0');
  SockAddr from;
  from.len = sizeof from.storage;
  const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.storage), &from.len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return Received{std::move(buf), from.Host()};
}

// Asks until an answer comes (ondavel-connect may still be starting), each time with another
// payload "<prefix> N", bounded in count and time; the answer's text, empty when none came.
std::string AskUntilAnswered(int fd, const SockAddr& to, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!SendDatagram(fd, prefix + " " + std::to_string(attempt), to)) return "";
    if (auto reply = ReceiveDatagram(fd, std::chrono::milliseconds(100))) return reply->data;
  }
  return "";
}

// The next answer that is not a late one to AskUntilAnswered's `prefix`.
std::optional<Received> NextAnswerBut(int fd, const std::string& prefix) {
  for (int skipped = 0; skipped < 100; ++skipped) {
    auto reply = ReceiveDatagram(fd);
    if (!reply || !reply->data.starts_with(prefix + " ")) return reply;
  }
  return std::nullopt;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// ondavel-connect in the peer namespace, running until the test ends.
void StartClient(const PeerNamespace& peer, std::optional<ServiceProcess>& client, std::vector<std::string> args) {
  peer.Run([&] { client.emplace(ProcessOptions{.binary = kConnect, .args = std::move(args)}); });
}

bool WaitUdpReady(ServiceProcess& service, int forwarders) {
  int ready = 0;
  return service.WaitForLine([&](const LogLine& l) { return l.message == "start reading request" && ++ready == forwarders; })
      .has_value();
}

// The service's link to the peer namespace: 192.0.2.1 and 192.0.2.9 here, 192.0.2.2 there, and the
// same in IPv6.
bool AddAddresses(const PeerNamespace& peer) {
  const std::string here =
      "ip addr add 192.0.2.9/24 dev ondavel-l && ip addr add 2001:db8::1/64 dev ondavel-l nodad && "
      "ip addr add 2001:db8::9/64 dev ondavel-l nodad";
  if (std::system(here.c_str()) != 0) return false;
  int status = -1;
  peer.Run([&] { status = std::system("ip addr add 2001:db8::2/64 dev ondavel-p nodad"); });
  return status == 0;
}

struct Family {
  const char* name;
  std::string addresses[2];  // the service's; the routes prefer one of them, the kernel says which
  std::string peer;          // the clients'
  std::map<std::string, std::string> env;
};

class ReplySource : public ::testing::TestWithParam<Family> {};

// A connected client (as resolvers and ondavel-connect -u are) takes replies only from the address it
// sent to: before, the service answered from the address its routes prefer, and such a client
// heard nothing through the other one.
TEST_P(ReplySource, RepliesLeaveFromTheAddressTheClientSentTo) {
  const Family& f = GetParam();
  constexpr std::uint16_t kResolverPorts[2] = {5301, 5302}, kPlainPort = 5303, kClientPorts[2] = {5304, 5305};
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  ASSERT_TRUE(AddAddresses(peer));
  FakeMonitor monitor;
  std::vector<std::unique_ptr<UdpEchoServer>> guests;
  for (std::uint16_t port : {kResolverPorts[0], kResolverPorts[1], kPlainPort, kClientPorts[0], kClientPorts[1]}) {
    guests.push_back(std::make_unique<UdpEchoServer>(port));
  }
  ServiceProcess service(ProcessOptions{.env = f.env});
  ASSERT_TRUE(WaitUdpReady(service, static_cast<int>(f.env.empty() ? 1 : 2))) << service.Output();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("through " + f.addresses[i]);
    Fd connected;
    peer.Run([&] { connected = BoundUdp(f.peer, kResolverPorts[i]); });
    const SockAddr to = SockAddr::Of(f.addresses[i], kServicePort);
    ASSERT_EQ(connect(connected.get(), to.get(), to.len), 0);
    for (const std::string payload : {"first question", "second question"}) {
      ASSERT_TRUE(SendDatagram(connected.get(), payload));
      auto reply = ReceiveDatagram(connected.get());
      if (!reply) {
        ADD_FAILURE() << "no answer";
        break;
      }
      EXPECT_EQ(reply->data, payload);
    }
  }

  // An unconnected client sees where each answer comes from: the flow keeps the address it was
  // opened through.
  Fd plain;
  peer.Run([&] { plain = BoundUdp(f.peer, kPlainPort); });
  for (const std::string& to : {f.addresses[1], f.addresses[0]}) {
    ASSERT_TRUE(SendDatagram(plain.get(), "to " + to, SockAddr::Of(to, kServicePort)));
    auto reply = ReceiveDatagram(plain.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "to " + to);
    EXPECT_EQ(reply->fromHost, f.addresses[1]);
  }

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("ondavel-connect -u through " + f.addresses[i]);
    const std::uint16_t localPort = static_cast<std::uint16_t>(21001 + i);
    Fd local;
    peer.Run([&] { local = BoundUdp("127.0.0.1", 0); });
    std::optional<ServiceProcess> client;
    StartClient(peer, client,
                {"-u", "-L", "127.0.0.1:" + std::to_string(localPort) + ":" + std::to_string(kClientPorts[i]), f.addresses[i]});
    EXPECT_TRUE(AskUntilAnswered(local.get(), SockAddr::Of("127.0.0.1", localPort), "through ondavel-connect")
                    .starts_with("through ondavel-connect"))
        << client->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ReplySource,
    ::testing::Values(Family{"v4", {"192.0.2.1", "192.0.2.9"}, "192.0.2.2", {}},
                      Family{"v6", {"2001:db8::1", "2001:db8::9"}, "2001:db8::2", {{"ONDAVEL_LISTEN", "0.0.0.0,[::]"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A datagram larger than the service carries, as IPv6 allows, arrives cut to the buffer: it is
// dropped and counted wherever it is read, and the datagrams after it still go through. Before, the
// service sent the guest its first 65,507 bytes, and ondavel-connect either did the same or, with
// the service over IPv4, ended on "Message too long".
TEST(TruncatedDatagrams, DroppedAndCountedOnEveryPath) {
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  ASSERT_TRUE(AddAddresses(peer));
  FakeMonitor monitor;
  ServiceProcess service(ProcessOptions{.env = {{"ONDAVEL_LISTEN", "0.0.0.0,[::]"}, {"DEBUG", "y"}}});
  ASSERT_TRUE(WaitUdpReady(service, 2)) << service.Output();

  enum class Path { ServicePort, ClientToV6Service, ClientToV4Service };
  struct Case {
    const char* name;
    Path path;
    std::size_t size;
    bool whole;  // fits: arrives, and its echo of the same size comes back through the reply pump
  };
  const Case cases[] = {
      {"the largest that fits", Path::ServicePort, protocol::kLargestDatagram, true},
      {"one byte more", Path::ServicePort, protocol::kLargestDatagram + 1, false},
      {"the largest IPv6 allows", Path::ServicePort, 65527, false},
      {"ondavel-connect, service over IPv6", Path::ClientToV6Service, 65527, false},
      {"ondavel-connect, service over IPv4", Path::ClientToV4Service, 65527, false},
  };
  std::uint16_t guestPort = 5400, localPort = 21100;
  int cutAtService = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++guestPort;
    ++localPort;
    UdpEchoServer guest(guestPort);
    const std::string big = RandomBytes(c.size, guestPort);
    Fd sender;
    std::optional<ServiceProcess> client;
    std::optional<SockAddr> to;
    if (c.path == Path::ServicePort) {
      peer.Run([&] { sender = BoundUdp("2001:db8::2", guestPort); });
      to = SockAddr::Of("2001:db8::1", kServicePort);
    } else {
      const std::string service = c.path == Path::ClientToV6Service ? "2001:db8::1" : "192.0.2.1";
      StartClient(peer, client, {"-u", "-L", "[::1]:" + std::to_string(localPort) + ":" + std::to_string(guestPort), service});
      peer.Run([&] { sender = BoundUdp("::1", 0); });
      to = SockAddr::Of("::1", localPort);
      ASSERT_NE(AskUntilAnswered(sender.get(), *to, "hello"), "") << client->Output();
    }
    ASSERT_TRUE(sender.valid());

    ASSERT_TRUE(SendDatagram(sender.get(), big, to));
    if (c.whole) {
      auto echo = ReceiveDatagram(sender.get());
      ASSERT_TRUE(echo);
      EXPECT_TRUE(echo->data == big) << echo->data.size() << " bytes came back";
      continue;
    }
    // The drop is the event to wait for: nothing else shows it.
    if (c.path == Path::ServicePort) {
      ++cutAtService;
      const std::string remote = "[2001:db8::2]:" + std::to_string(guestPort);
      EXPECT_TRUE(service.WaitForLine([&](const LogLine& l) {
        return l.message == "truncated datagram dropped" && l.Field("remote") == remote;
      }));
    } else {
      const std::string said = "ondavel-connect: dropped a datagram of 65527 bytes from [::1]:";
      EXPECT_TRUE(client->WaitForLine([&](const LogLine& l) { return l.raw.starts_with(said); })) << client->Output();
    }
    ASSERT_TRUE(SendDatagram(sender.get(), "after", to));
    auto next = NextAnswerBut(sender.get(), "hello");
    ASSERT_TRUE(next) << (client ? client->Output() : "");
    EXPECT_TRUE(next->data == "after") << "the cut datagram went on: " << next->data.size() << " bytes came back";
    if (c.path == Path::ServicePort) {
      EXPECT_EQ(guest.Received(), 1);
    }
  }

  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_EQ(DumpCount(*dump, "truncated datagrams dropped"), cutAtService) << *dump;
  EXPECT_GE(DumpCount(*dump, "dropped datagrams"), cutAtService) << *dump;
}

}  // namespace
}  // namespace ondavel::testing
