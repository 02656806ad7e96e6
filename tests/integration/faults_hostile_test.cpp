// Clients, hostile or unlucky, against the whole binary: none of them takes the service from the
// others. A burst of new UDP ports while the monitor is slow, a flood of tiny datagrams for a port
// that waits for its rule, a datagram that would end another's flow, more relays than the bounds
// allow, a log reader that goes away, a service started with a low open-files limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// One datagram's round trip through a live flow.
bool RoundTrip(const Fd& client, const std::string& text, const char* service = "127.0.0.1") {
  if (!SendTo(client.get(), text, kServicePort, service)) return false;
  // Echoes of earlier datagrams that were late may still be queued ahead.
  for (int i = 0; i < 8; ++i) {
    auto reply = RecvFrom(client.get(), 2s);
    if (!reply) return false;
    if (reply->data == text) return true;
  }
  return false;
}

// A client in `peer` with a flow to the echo at guest port `port`, answered once; invalid when it
// was not. The client sits on another host: a local socket at the port of a rule could only be QEMU's.
Fd OpenLiveFlow(const PeerNamespace& peer, std::uint16_t port) {
  Fd live;
  peer.Run([&] { live = UdpSocket(port, "0.0.0.0"); });
  if (!RoundTrip(live, "open", "192.0.2.1")) return Fd();
  return live;
}

TEST(HostileClients, BurstOfNewUdpPortsLeavesLiveFlowsAnswered) {
  constexpr std::uint16_t kLive = 5353;
  ASSERT_TRUE(PrivateTmp(false));  // the dump's name has only the second in it
  UdpEchoServer echo(kLive);
  FakeMonitor monitor;
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd live = OpenLiveFlow(peer, kLive);
  ASSERT_TRUE(live.valid());
  monitor.SetReplyDelay(200ms);  // QEMU under load

  // 1,500 new source ports, which the service cannot tell from spoofed ones.
  constexpr int kBurst = 1500;
  for (int i = 0; i < kBurst; ++i) {
    Fd sender = UdpSocket(static_cast<std::uint16_t>(20000 + i), "127.0.0.2");
    SendTo(sender.get(), "new", kServicePort);
    if (i % 100 == 99) {
      ASSERT_TRUE(RoundTrip(live, "ping " + std::to_string(i), "192.0.2.1")) << "during the burst, at " << i;
    }
  }
  ASSERT_TRUE(RoundTrip(live, "after the burst", "192.0.2.1"));
  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_GE(DumpCount(*dump, "dropped datagrams"), kBurst - 100);
  EXPECT_LT(OpenFds(service.Pid()), 200);
}

// A monitor that holds the rule of each port in `held` until the test lets it go (bounded).
class HeldRules {
 public:
  explicit HeldRules(std::set<int> held) : held_(std::move(held)) {}
  std::string operator()(const std::string& line) {
    std::unique_lock lock(mu_);
    for (int port : held_) {
      if (!line.contains("udp::" + std::to_string(port) + "-")) continue;
      cv_.wait_for(lock, 10s, [&] { return released_.contains(port); });
    }
    return FakeMonitor::Ok();
  }
  void Release(int port) {
    std::lock_guard lock(mu_);
    released_.insert(port);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> held_, released_;
};

// While a new port waits for its rule its datagrams wait too, bounded by their count and by what
// they hold, each one's length included: empty and 1-byte datagrams beyond the bound are dropped
// and counted, and only those kept reach the guest once the rule is there.
TEST(HostileClients, DatagramsWaitingForARuleAreBoundedWhateverTheirSize) {
  constexpr std::uint16_t kLive = 5353;
  constexpr int kSent = 2000;
  constexpr int kKept = 1024;
  struct Case {
    std::uint16_t port;
    std::size_t size;
  } cases[] = {{6000, 0}, {6001, 1}};
  ASSERT_TRUE(PrivateTmp(false));
  UdpEchoServer echo(kLive);
  // The held ports' guest side: the first echo says the rule came and the kept datagrams went out.
  UdpEchoServer guest6000(6000), guest6001(6001);
  HeldRules rules({6000, 6001});
  FakeMonitor monitor([&](const std::string& line) { return rules(line); });
  ServiceProcess service(ProcessOptions{.env = {{"ONDAVEL_ACCESS_LOG", "y"}}});
  ASSERT_TRUE(service.WaitReady());
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd live = OpenLiveFlow(peer, kLive);
  ASSERT_TRUE(live.valid());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fd sender;
    peer.Run([&] { sender = UdpSocket(c.port, "0.0.0.0"); });
    for (int i = 0; i < kSent; ++i) {
      ASSERT_TRUE(SendTo(sender.get(), std::string(c.size, 'x'), kServicePort, "192.0.2.1"));
      // The live flow's echo says the service has read every datagram sent before it.
      if (i % 50 == 49) {
        ASSERT_TRUE(RoundTrip(live, "ping " + std::to_string(i), "192.0.2.1")) << i;
      }
    }
    rules.Release(c.port);
    // The kept datagrams go out at once when the rule comes, before any echo is read back.
    ASSERT_TRUE(RecvFrom(sender.get(), 10s)) << "no echo once the rule came";
  }
  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_EQ(DumpCount(*dump, "dropped datagrams"), 2 * (kSent - kKept));
  // The kept ones went to the guest when the rule came: as many bytes as datagrams of one byte.
  ASSERT_TRUE(RoundTrip(live, "after", "192.0.2.1"));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(), 0);
  auto ended = service.LinesWithMessage("flow ended");
  auto of = std::ranges::find_if(ended, [](const LogLine& l) { return l.Field("guestPort") == "6001"; });
  ASSERT_NE(of, ended.end()) << service.Output();
  EXPECT_EQ(of->Field("toGuest"), std::to_string(kKept));
}

// With the bound on flows reached, a one-way flow gives way only to a port that has its rule: a
// datagram of a port not offered ends nothing. The flow that gave way keeps its rule (no removal,
// no refusal), and its access line says the service closed it.
TEST(HostileClients, FlowGivesWayOnlyToAPortWithItsRuleAndKeepsItsOwn) {
  Fd sink5000 = UdpSocket(5000, "127.0.0.1");  // one-way guest services: they never reply
  Fd sink5001 = UdpSocket(5001, "127.0.0.1");
  FakeMonitor monitor;
  ServiceProcess service(ProcessOptions{
      .env = {{"ONDAVEL_PORTS", "5000,5001"}, {"ONDAVEL_MAX_FLOWS", "1"}, {"ONDAVEL_ACCESS_LOG", "y"}}});
  ASSERT_TRUE(service.WaitReady());
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd oneWay, notOffered, other;
  peer.Run([&] {
    ASSERT_EQ(std::system("ip addr add 192.0.2.3/24 dev ondavel-p"), 0);
    oneWay = UdpSocket(5000, "192.0.2.2");
    notOffered = UdpSocket(6000, "192.0.2.3");
    other = UdpSocket(5001, "192.0.2.3");
  });
  ASSERT_TRUE(other.valid());

  ASSERT_TRUE(SendTo(oneWay.get(), "a1", kServicePort, "192.0.2.1"));
  auto first = RecvFrom(sink5000.get());
  ASSERT_TRUE(first);
  // Another address's datagram of a port not offered: dropped, and the flow goes on as it was.
  ASSERT_TRUE(SendTo(notOffered.get(), "not offered", kServicePort, "192.0.2.1"));
  ASSERT_TRUE(service.WaitForLine([](const LogLine& l) {
    return l.message == "target is not forwarded into the guest" && l.Field("target") == "127.0.0.1:6000";
  }));
  ASSERT_TRUE(SendTo(oneWay.get(), "a2", kServicePort, "192.0.2.1"));
  auto second = RecvFrom(sink5000.get(), 3s);
  ASSERT_TRUE(second) << service.Output();
  EXPECT_EQ(second->data, "a2");
  EXPECT_EQ(second->fromPort, first->fromPort) << "the flow was ended and made again";

  // A port that has its rule: the one-way flow gives way, as the service's doing.
  ASSERT_TRUE(SendTo(other.get(), "c1", kServicePort, "192.0.2.1"));
  ASSERT_TRUE(RecvFrom(sink5001.get(), 3s));
  auto gaveWay = service.WaitForLine(
      [](const LogLine& l) { return l.message == "flow ended" && l.Field("guestPort") == "5000"; });
  ASSERT_TRUE(gaveWay) << service.Output();
  EXPECT_EQ(gaveWay->Field("end"), "closed by service");
  // Its rule stays: its client's next datagram is relayed at once, without asking QEMU again.
  ASSERT_TRUE(SendTo(oneWay.get(), "a3", kServicePort, "192.0.2.1"));
  auto third = RecvFrom(sink5000.get(), 3s);
  ASSERT_TRUE(third) << service.Output();
  EXPECT_EQ(third->data, "a3");
  const auto commands = monitor.Commands();
  EXPECT_EQ(std::ranges::count_if(commands, [](const std::string& c) { return c.contains("udp::5000-"); }), 1);
  EXPECT_EQ(std::ranges::count_if(commands, [](const std::string& c) { return c.starts_with("hostfwd_remove"); }), 0);
}

// The live caps, set in the environment; a client beyond them is closed at once and counted.
TEST(HostileClients, RelaysBeyondTheCapsAreRefusedAndCounted) {
  constexpr std::uint16_t kEcho = 8080;
  ASSERT_TRUE(PrivateTmp(false));
  TcpEchoServer echo(kEcho);
  FakeMonitor monitor;
  ServiceProcess service(ProcessOptions{.env = {{"ONDAVEL_MAX_RELAYS_PER_ADDRESS", "3"}, {"ONDAVEL_MAX_RELAYS", "5"}}});
  ASSERT_TRUE(service.WaitReady());
  std::vector<Fd> live;
  auto relayed = [&](const char* from) {
    Fd c = TcpConnectFrom(from, kServicePort);
    if (!c.valid() || !SendAll(c.get(), WithHeader(kEcho, "hi")) || RecvExact(c.get(), 2, 3s) != "hi") return false;
    live.push_back(std::move(c));
    return true;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relayed("127.0.0.2"));
  EXPECT_FALSE(relayed("127.0.0.2"));
  ASSERT_TRUE(relayed("127.0.0.3"));
  ASSERT_TRUE(relayed("127.0.0.4"));
  EXPECT_FALSE(relayed("127.0.0.5"));
  auto dump = TakeDump(service);
  ASSERT_TRUE(dump);
  EXPECT_EQ(DumpCount(*dump, "clients refused over the live cap"), 2);
  EXPECT_EQ(DumpCount(*dump, "live tcp relays"), 5);
}

TEST(HostileClients, InvalidCapSettingStopsTheStart) {
  for (const char* value : {"0", "-1", "many", "12x"}) {
    SCOPED_TRACE(value);
    ServiceProcess service(ProcessOptions{.env = {{"ONDAVEL_MAX_FLOWS", value}}});
    EXPECT_EQ(service.WaitExit(), 1);
    auto line = service.WaitForMessage("invalid setting");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Field("name"), "ONDAVEL_MAX_FLOWS");
  }
}

// Started as `ondavel | head` or under a log pipe that exits: the next log line meets a pipe
// without a reader. The service goes on serving and stops as asked.
TEST(HostileClients, LogReaderGoneDoesNotEndTheService) {
  constexpr std::uint16_t kEcho = 8080;
  TcpEchoServer echo(kEcho);
  FakeMonitor monitor;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execl(ONDAVEL_BIN, ONDAVEL_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Read until the service is ready, then go away as `head` would.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find("start reading request") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  ASSERT_NE(seen.find("start reading request"), std::string::npos) << seen;

  // Each client makes the service log; every line now fails to be written.
  for (int i = 0; i < 3; ++i) {
    Fd client = TcpConnect(kServicePort);
    ASSERT_TRUE(client.valid()) << i;
    ASSERT_TRUE(SendAll(client.get(), WithHeader(kEcho, "alive")));
    EXPECT_EQ(RecvExact(client.get(), 5), "alive") << i;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended with status " << status;
  kill(pid, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Started from a shell, the soft limit is usually 1,024: too few for the service's own bounds.
TEST(HostileClients, SoftOpenFilesLimitIsRaisedToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard open-files limit too low to test";
  ServiceProcess service(ProcessOptions{.openFileSoftLimit = 256});
  ASSERT_TRUE(service.WaitReady());
  auto line = service.WaitForMessage("raised open files limit");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "INFO");
  EXPECT_EQ(line->Field("from"), "256");
  EXPECT_EQ(line->Field("to"), std::to_string(mine.rlim_max));
  rlimit now{};
  ASSERT_EQ(prlimit(service.Pid(), RLIMIT_NOFILE, nullptr, &now), 0);
  EXPECT_EQ(now.rlim_cur, mine.rlim_max);
}

}  // namespace
}  // namespace ondavel::testing
