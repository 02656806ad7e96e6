// Clients and targets that misbehave, against the whole binary: resets on either side, a client
// that never names its port, a client that stops reading while its target floods. Each ends with
// the service serving the next client and holding no relay for the dead connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "process_stats.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;
constexpr std::uint16_t kEchoPort = 8080;
constexpr std::uint16_t kTargetPort = 9000;

// A target port whose connections the test handles itself.
class ManualTarget {
 public:
  ManualTarget() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTargetPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("target cannot listen");
    }
  }
  Fd Accept(std::chrono::milliseconds timeout = 5s) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Fd();
    return Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Fd listener_;
};

void Reset(Fd& fd) {
  linger l{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd = Fd();
}

class ClientFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.WaitReady()); }

  // A client relayed to the manual target, and the target's end of it, with "hello" through.
  void Relay(Fd& client, Fd& conn) {
    client = TcpConnect(kServicePort);
    ASSERT_TRUE(SendAll(client.get(), WithHeader(kTargetPort, "hello")));
    conn = target.Accept();
    ASSERT_TRUE(conn.valid());
    EXPECT_EQ(RecvExact(conn.get(), 5), "hello");
  }

  void ExpectServesAndHoldsNoRelay() {
    Fd client = TcpConnect(kServicePort);
    ASSERT_TRUE(SendAll(client.get(), WithHeader(kEchoPort, "ping")));
    EXPECT_EQ(RecvExact(client.get(), 4), "ping");
    client = Fd();
    // The relay ends just after the client closes; the dump must come to show none.
    long relays = -1;
    for (int i = 0; i < 50 && relays != 0; ++i) {
      auto dump = TakeDump(service);
      ASSERT_TRUE(dump);
      relays = DumpCount(*dump, "live tcp relays");
      if (relays != 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(relays, 0);
  }

  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ManualTarget target;
  ServiceProcess service;
};

// Either side of a relay resets: the other side sees its stream end. One service per case: a target
// that resets before it sends anything reads as a guest that refused the port, which holds it.
class EitherSideThatResets : public ClientFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(EitherSideThatResets, OtherSideSeesItsEnd) {
  const bool clientResets = GetParam();  // else the target does
  Fd client, conn;
  ASSERT_NO_FATAL_FAILURE(Relay(client, conn));
  Fd& resets = clientResets ? client : conn;
  Fd& sees = clientResets ? conn : client;
  Reset(resets);
  EXPECT_TRUE(WaitClosed(sees.get()));
  ExpectServesAndHoldsNoRelay();
}

INSTANTIATE_TEST_SUITE_P(ClientFaults, EitherSideThatResets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ClientResets" : "TargetResets"; });

// A target that closes before it sends a byte, after the client's bytes went to it. A service
// that read them and closed (as some databases do on a rubbish start packet) keeps its port for the
// clients after it; one that never read them ends with a reset, as QEMU ends a connection the guest
// refused, and the rule goes as unanswered.
class TargetThatClosesSilently : public ::testing::TestWithParam<bool> {
 protected:
  FakeMonitor monitor;
  TcpEchoServer echo{kEchoPort};
  ManualTarget target;
  ServiceProcess service{ProcessOptions{.env = {{"ONDAVEL_ACCESS_LOG", "y"}}}};
};

TEST_P(TargetThatClosesSilently, KeepsItsPortOnlyWhenItReadTheClientsBytes) {
  const bool readsThem = GetParam();
  ASSERT_TRUE(service.WaitReady());
  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(client.get(), WithHeader(kTargetPort, "rubbish")));
  Fd conn = target.Accept();
  ASSERT_TRUE(conn.valid());
  if (readsThem) {
    EXPECT_EQ(RecvExact(conn.get(), 7), "rubbish");
  } else {
    pollfd p{conn.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);  // in, and left unread: the close resets
  }
  conn = Fd();
  EXPECT_TRUE(WaitClosed(client.get()));
  client = Fd();
  ASSERT_TRUE(service.WaitForLine(
      [](const LogLine& l) { return l.message == "connection ended" && l.Field("guestPort") == "9000"; }))
      << service.Output();

  if (!readsThem) {
    auto removed = service.WaitForMessage("hostfwd rule removed");
    ASSERT_TRUE(removed) << service.Output();
    EXPECT_EQ(removed->fields.dump(), R"({"rule":"tcp::9000","reason":"unanswered"})");
    return;
  }
  // A new port's rule waits behind any removal the first use set off.
  Fd other = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(other.get(), WithHeader(kEchoPort, "ping")));
  EXPECT_EQ(RecvExact(other.get(), 4), "ping");
  Fd next = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(next.get(), WithHeader(kTargetPort, "hello")));
  conn = target.Accept();
  ASSERT_TRUE(conn.valid()) << service.Output();
  EXPECT_EQ(RecvExact(conn.get(), 5), "hello");
  ASSERT_TRUE(SendAll(conn.get(), "hi"));
  EXPECT_EQ(RecvExact(next.get(), 2), "hi");
  EXPECT_EQ(monitor.Commands(), (std::vector<std::string>{"hostfwd_add tcp::9000-20.20.20.21:9000",
                                                          "hostfwd_add tcp::8080-20.20.20.21:8080"}));
}

INSTANTIATE_TEST_SUITE_P(ClientFaults, TargetThatClosesSilently, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AfterReadingThem" : "WithThemUnread"; });

TEST_F(ClientFaults, ClientThatNeverSendsItsHeader) {
  Fd silent = TcpConnect(kServicePort);
  Fd halfHeader = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(halfHeader.get(), std::string(1, '\x50')));
  ExpectServesAndHoldsNoRelay();
  EXPECT_TRUE(service.LinesWithMessage("fail to read first two bytes of packet").empty());
  silent = Fd();
  halfHeader = Fd();
  std::size_t seen = 0;
  EXPECT_TRUE(service.WaitForLine(
      [&](const LogLine& l) { return l.message == "fail to read first two bytes of packet" && ++seen == 2; }));
  EXPECT_EQ(monitor.Commands(), std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:8080"});
}

// Whatever the target sends, the service holds no more than its fixed relay buffers: the rest waits
// in the sockets, and the target is held back.
TEST_F(ClientFaults, ClientThatStopsReadingWhileTargetFloods) {
  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(client.get(), WithHeader(kTargetPort)));
  Fd conn = target.Accept();
  ASSERT_TRUE(conn.valid());
  const long rssBefore = ResidentKb(service.Pid());

  const std::string chunk(65536, 'x');
  long long sent = 0;
  auto stalledSince = std::chrono::steady_clock::now();
  const auto deadline = stalledSince + 20s;
  while (std::chrono::steady_clock::now() - stalledSince < 1s) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the target was never held back";
    pollfd p{conn.get(), POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = send(conn.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      stalledSince = std::chrono::steady_clock::now();
    }
  }
  const long rssAfter = ResidentKb(service.Pid());
  EXPECT_LT(rssAfter - rssBefore, 4096) << "RSS grew from " << rssBefore << " KiB to " << rssAfter << " KiB";
  // What socket buffers hold, at most; nothing piles up in the service.
  EXPECT_LT(sent, 64ll << 20);

  // The client reads again and gets every byte in order.
  long long got = 0;
  char buf[65536];
  bool intact = true;
  while (got < sent) {
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0) << "stalled after " << got << " of " << sent << " bytes";
    ssize_t n = recv(client.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    for (ssize_t i = 0; i < n; ++i) intact &= buf[i] == 'x';
    got += n;
  }
  EXPECT_TRUE(intact);
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace ondavel::testing
