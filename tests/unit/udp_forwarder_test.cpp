// The UDP forwarder in-process: the forwarder runs on its own io_context thread, the test thread
// plays clients and loopback targets with plain sockets and bounded waits.
#include "forward/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "forward/datagram_pool.hpp"
#include "forward/waiting_datagrams.hpp"
#include "protocol.hpp"
#include "support/log_capture.hpp"
#include "runtime/latch.hpp"
#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"

namespace ondavel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogLine;

constexpr int kServicePort = protocol::kServicePort;
// Clients sit on another loopback address than the targets, so a client and its target can both
// hold the same port.
constexpr const char* kClientIp = "127.0.0.2";

sockaddr_in socketAddress(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

struct Datagram {
  std::string payload;
  std::string ip;
  int port = 0;
};

// A UDP socket of the test thread.
class Peer {
 public:
  Peer(const char* ip, int port, int type = SOCK_DGRAM, int protocol = 0) : fd_(socket(AF_INET, type, protocol)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in sa = socketAddress(ip, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::system_error(errno, std::system_category(), std::string("bind ") + ip + ":" + std::to_string(port));
    }
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void SendTo(int port, std::string_view payload, const char* ip = "127.0.0.1") const {
    sockaddr_in to = socketAddress(ip, port);
    ssize_t n = sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_EQ(n, static_cast<ssize_t>(payload.size())) << std::strerror(errno);
  }

  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = 3s) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::string buf(70000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return Datagram{std::move(buf), ip, ntohs(from.sin_port)};
  }

  void GrowReceiveBuffer(int bytes) const {
    ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes), 0) << std::strerror(errno);
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

// A target on 127.0.0.1:port and a client whose datagrams name it.
struct Road {
  explicit Road(int port) : target("127.0.0.1", port), client(kClientIp, port) {}
  Peer target;
  Peer client;
};

// A datagram whose source port is taken by the forwarder itself, written through a raw socket.
void sendFromPort(int srcPort, int dstPort, std::string_view payload) {
  Peer raw(kClientIp, 0, SOCK_RAW, IPPROTO_UDP);
  std::string packet(8, '\0');
  uint16_t header[4] = {htons(static_cast<uint16_t>(srcPort)), htons(static_cast<uint16_t>(dstPort)),
                        htons(static_cast<uint16_t>(8 + payload.size())), 0};  // no checksum
  std::memcpy(packet.data(), header, 8);
  packet.append(payload);
  sockaddr_in to = socketAddress("127.0.0.1", 0);
  ASSERT_EQ(sendto(raw.fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(packet.size()))
      << std::strerror(errno);
}

std::string key(int port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> fieldKeys(const LogLine& line) {
  std::vector<std::string> keys;
  for (auto& [k, v] : line.fields.items()) keys.push_back(k);
  return keys;
}

std::string refusedText() { return std::error_code(ECONNREFUSED, std::system_category()).message(); }

class UdpForwarderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fwd_) OnLoop([this] { fwd_->Stop(); });
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
    fwd_.reset();
  }

  void StartForwarder(std::chrono::steady_clock::duration timeout = forward::DefaultTimeout,
                      forward::RuleListensAt ruleListensAt = {}) {
    auto made = forward::NewUDPForwarder(io_.get_executor(), callback(), kServicePort, log::Level::Debug,
                                         forward::UdpLimits{.timeout = timeout}, std::nullopt,
                                         std::move(ruleListensAt));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    fwd_ = std::move(*made);
    asio::co_spawn(io_, fwd_->Start(), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
    ASSERT_TRUE(logs_.WaitForMessage("start reading request"));
  }

  // Runs `f` on the forwarder's thread and waits for it.
  template <class F>
  void OnLoop(F f) {
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    asio::post(io_, [f = std::move(f), done] {
      f();
      done->set_value();
    });
    ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  }

  // The host-forward callback: records each request; refuses the ports in `notForwarded_`; waits
  // for `gate_` when one is set (only for the ports in `gatedPorts_`, when that is not empty). Leases name the host port in `hostPorts_` (the guest port when
  // absent); a lease given back as gone is recorded as forgotten.
  lease::QemuHostForwardFunc callback() {
    return [this](net::Proto proto, int port, lease::Revoke) -> asio::awaitable<std::optional<lease::TargetLease>> {
      const std::string network(net::Name(proto));
      {
        std::lock_guard lock(mu_);
        asked_.emplace_back(network, port);
      }
      if (gate_ && (gatedPorts_.empty() || gatedPorts_.contains(port))) co_await gate_->Wait();
      if (notForwarded_.contains(port)) co_return std::nullopt;
      if (rulesMadeOnAsk_.contains(port)) AddRuleSocket("0.0.0.0", port);
      const int hostPort = hostPorts_.contains(port) ? hostPorts_.at(port) : port;
      std::optional<lease::TargetLease> lease(std::in_place, hostPort, [this, network, port](lease::TargetEnd end, bool final) {
        if (!final) return;
        std::lock_guard lock(mu_);
        if (end == lease::TargetEnd::Gone) forgotten_.emplace_back(network, port);
        ends_.emplace_back(port, end);
      });
      co_return lease;
    };
  }

  // Where QEMU listens for rules, as the registry would say ("0.0.0.0": every address).
  void AddRuleSocket(const std::string& ip, int port) {
    std::lock_guard lock(mu_);
    ruleSockets_.emplace(ip, port);
  }
  forward::RuleListensAt ruleListensAt() {
    return [this](const asio::ip::address& addr, int port) {
      std::lock_guard lock(mu_);
      return ruleSockets_.contains({"0.0.0.0", port}) || ruleSockets_.contains({addr.to_string(), port});
    };
  }

  std::vector<std::pair<int, lease::TargetEnd>> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

  std::size_t AskedCount() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }
  std::vector<std::pair<std::string, int>> Forgotten() {
    std::lock_guard lock(mu_);
    return forgotten_;
  }

  // Lines with the message about the address: a flow's lines name it `addr`, a dropped datagram's
  // line its sender `remote`.
  std::vector<LogLine> Lines(const std::string& message, const std::string& addr) const {
    std::vector<LogLine> out;
    for (auto& l : logs_.LinesWithMessage(message)) {
      if (l.Field("addr") == addr || l.Field("remote") == addr) out.push_back(l);
    }
    return out;
  }

  // Waits until `count` lines with the message (and about `addr`, when given) are there: lines reach
  // the capture a little after the datagrams they come with.
  bool WaitForCount(const std::string& message, std::size_t count, const std::string& addr = {},
                    std::chrono::milliseconds timeout = 5s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t n = addr.empty() ? logs_.LinesWithMessage(message).size() : Lines(message, addr).size();
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  template <class Pred>
  static bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static std::int64_t Flows() { return runtime::GlobalCounters().udpFlows.load(); }
  static std::int64_t Dropped() { return runtime::GlobalCounters().droppedDatagrams.load(); }

  // Captures from before the forwarder's first line until after its thread has ended.
  LogCapture logs_;
  // Before the loop: leases still held when it goes report as their tasks are destroyed.
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> asked_;
  std::vector<std::pair<std::string, int>> forgotten_;
  std::vector<std::pair<int, lease::TargetEnd>> ends_;
  std::set<std::pair<std::string, int>> ruleSockets_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  std::unique_ptr<forward::Forwarder> fwd_;

  std::set<int> notForwarded_;                // set before the forwarder starts
  std::map<int, int> hostPorts_;              // likewise
  std::unique_ptr<runtime::Latch> gate_;      // likewise; released on the loop
  std::set<int> gatedPorts_;                  // likewise
  std::set<int> rulesMadeOnAsk_;              // likewise: asking makes QEMU listen on every address

  // A ping and its pong on an open road: every datagram sent to the service before it has been
  // taken in, and the flow is live.
  static bool PingPong(Road& road, int flowPort, const std::string& text) {
    road.client.SendTo(kServicePort, text);
    auto got = road.target.Receive(2s);
    if (!got || got->payload != text) return false;
    road.target.SendTo(flowPort, text);
    auto reply = road.client.Receive(2s);
    return reply && reply->payload == text;
  }
};

// Loopback has every 127.x address: a client that sends to another one than 127.0.0.1 gets its
// replies from there, one or a batch of them, and another flow's from its own.
TEST_F(UdpForwarderTest, RepliesLeaveFromTheAddressTheClientSentTo) {
  StartForwarder();
  Road second(5301), first(5302);
  second.client.SendTo(kServicePort, "to .5", "127.0.0.5");
  first.client.SendTo(kServicePort, "to .1");
  auto got = second.target.Receive();
  auto gotFirst = first.target.Receive();
  ASSERT_TRUE(got && gotFirst);
  for (int i = 0; i < 5; ++i) second.target.SendTo(got->port, "reply " + std::to_string(i));
  first.target.SendTo(gotFirst->port, "reply");
  for (int i = 0; i < 5; ++i) {
    auto reply = second.client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "reply " + std::to_string(i));
    EXPECT_EQ(reply->ip, "127.0.0.5");
    EXPECT_EQ(reply->port, kServicePort);
  }
  auto reply = first.client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ip, "127.0.0.1");
}

TEST_F(UdpForwarderTest, DatagramReachesTargetFromSystemPortAndReplyComesFromServicePort) {
  StartForwarder();
  const std::int64_t flowsBefore = Flows();
  const std::vector<int> ports = {53, 40123};
  std::vector<std::unique_ptr<Road>> roads;
  for (int port : ports) {
    SCOPED_TRACE("port " + std::to_string(port));
    auto& [target, client] = *roads.emplace_back(std::make_unique<Road>(port));

    client.SendTo(kServicePort, "ping " + std::to_string(port));
    auto got = target.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "ping " + std::to_string(port));
    EXPECT_EQ(got->ip, "127.0.0.1");
    EXPECT_NE(got->port, port);
    EXPECT_NE(got->port, kServicePort);

    target.SendTo(got->port, "pong " + std::to_string(port));
    auto reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "pong " + std::to_string(port));
    EXPECT_EQ(reply->port, kServicePort);

    // Largest datagrams both ways, through the same flow, byte for byte.
    std::string big(forward::UDPBufSize, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + port);
    client.SendTo(kServicePort, big);
    auto bigGot = target.Receive();
    ASSERT_TRUE(bigGot);
    EXPECT_EQ(bigGot->port, got->port) << "a second flow for the same target";
    EXPECT_TRUE(bigGot->payload == big);
    std::reverse(big.begin(), big.end());
    target.SendTo(got->port, big);
    auto bigReply = client.Receive();
    ASSERT_TRUE(bigReply);
    EXPECT_TRUE(bigReply->payload == big);

    ASSERT_TRUE(WaitForCount("dail target successfully", 1, key(port)));
    auto dialing = Lines("dailing udp", key(port));
    ASSERT_EQ(dialing.size(), 1u);
    EXPECT_EQ(dialing[0].level, "DEBUG");
    EXPECT_EQ(dialing[0].module, "udp-forwarder");
    EXPECT_EQ(Lines("dail target successfully", key(port)).size(), 1u);
    auto flow = logs_.WaitForLine([&](const LogLine& l) {
      return l.message == "start forward packet" &&
             l.Field("Flow") == "127.0.0.1:" + std::to_string(kServicePort) + "->" + std::string(kClientIp) + ":" + std::to_string(port);
    });
    EXPECT_TRUE(flow);
  }
  EXPECT_EQ(Flows() - flowsBefore, 2);
  std::lock_guard lock(mu_);
  // A live flow holds its port's forward: only the datagram that makes the flow asks for it.
  EXPECT_EQ(asked_, (std::vector<std::pair<std::string, int>>{{"udp", 53}, {"udp", 40123}}));
}

// The guest's port may be forwarded from another host port: the flow sends there, the client
// still sees the service port, and the flow's end tells whether anybody answered.
TEST_F(UdpForwarderTest, FlowDialsTheHostPortOfItsLeaseAndReportsWhetherItWasAnswered) {
  const auto timeout = 500ms;
  hostPorts_ = {{40801, 41801}, {40802, 41802}};
  StartForwarder(timeout);
  Peer answering("127.0.0.1", 41801), silent("127.0.0.1", 41802);
  Peer client(kClientIp, 40801), quiet(kClientIp, 40802);

  client.SendTo(kServicePort, "question");
  auto got = answering.Receive();
  ASSERT_TRUE(got);
  answering.SendTo(got->port, "answer");
  auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "answer");
  EXPECT_EQ(reply->port, kServicePort);

  quiet.SendTo(kServicePort, "anyone?");
  ASSERT_TRUE(silent.Receive());

  // Both flows go idle and are swept.
  ASSERT_TRUE(WaitUntil([&] { return Ends().size() == 2; }, 5s));
  auto ends = Ends();
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::pair<int, lease::TargetEnd>>{{40801, lease::TargetEnd::Answered},
                                                                  {40802, lease::TargetEnd::Unanswered}}));
  // The flow gives its forward back before it logs its end.
  EXPECT_TRUE(WaitForCount("abnormal read, closing", 1, "127.0.0.1:41802"));
  EXPECT_EQ(Lines("abnormal read, closing", "127.0.0.1:41802").size(), 1u);
}

// Replies that queue up on a flow leave in batches: every one arrives, whole and in order, each with
// its own size.
TEST_F(UdpForwarderTest, RepliesThatQueueUpAllArriveInOrder) {
  StartForwarder();
  auto road = std::make_unique<Road>(40124);
  auto& [target, client] = *road;
  client.SendTo(kServicePort, "open");
  auto got = target.Receive();
  ASSERT_TRUE(got);
  constexpr int kReplies = 100;
  auto reply = [](int i) { return std::string(1 + (i * 37) % 1400, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kReplies; ++i) target.SendTo(got->port, reply(i));
  for (int i = 0; i < kReplies; ++i) {
    auto r = client.Receive();
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(r->payload, reply(i)) << "reply " << i;
    EXPECT_EQ(r->port, kServicePort);
  }
  EXPECT_TRUE(logs_.LinesWithMessage("error sending packet to original").empty());
}

TEST_F(UdpForwarderTest, ClientsOnOneSourcePortShareTheFlowAndRepliesGoToTheFirst) {
  StartForwarder();
  const int port = 40200;
  Peer target("127.0.0.1", port);
  Peer first(kClientIp, port);
  Peer second("127.0.0.3", port);

  first.SendTo(kServicePort, "one");
  auto a = target.Receive();
  ASSERT_TRUE(a);
  second.SendTo(kServicePort, "two");
  auto b = target.Receive();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, "two");
  EXPECT_EQ(a->port, b->port);

  target.SendTo(a->port, "r1");
  target.SendTo(a->port, "r2");
  auto r1 = first.Receive();
  auto r2 = first.Receive();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->payload + r2->payload, "r1r2");
  EXPECT_FALSE(second.Receive(300ms));
  EXPECT_EQ(Lines("dailing udp", key(port)).size(), 1u);
}

TEST_F(UdpForwarderTest, RefusedTargetClosesTheFlowForgetsTheRuleAndTheNextDatagramDialsAgain) {
  StartForwarder();
  const std::int64_t flowsBefore = Flows();
  const int port = 40300;
  Peer client(kClientIp, port);

  client.SendTo(kServicePort, "nobody there");
  auto closing = logs_.WaitForLine(
      [&](const LogLine& l) { return l.message == "abnormal read, closing" && l.Field("addr") == key(port); });
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->level, "ERROR");
  EXPECT_EQ(closing->Field("error"), refusedText());
  EXPECT_EQ(fieldKeys(*closing), (std::vector<std::string>{"error", "addr"}));
  EXPECT_EQ(Forgotten(), (std::vector<std::pair<std::string, int>>{{"udp", port}}));
  EXPECT_TRUE(WaitUntil([&] { return Flows() == flowsBefore; }));

  Peer target("127.0.0.1", port);
  client.SendTo(kServicePort, "now listening");
  auto got = target.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "now listening");
  EXPECT_TRUE(WaitForCount("dailing udp", 2, key(port)));
  EXPECT_EQ(Lines("dailing udp", key(port)).size(), 2u);
  EXPECT_EQ(Flows(), flowsBefore + 1);
}

TEST_F(UdpForwarderTest, IdleFlowIsSweptWhileARefreshedOneStays) {
  const auto timeout = 1s;
  StartForwarder(timeout);
  const int idlePort = 40401, busyPort = 40402;
  Road idle(idlePort), busy(busyPort);
  auto& [idleTarget, idleClient] = idle;
  auto& [busyTarget, busyClient] = busy;

  idleClient.SendTo(kServicePort, "once");
  const auto idleSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(idleTarget.Receive());
  busyClient.SendTo(kServicePort, "first");
  auto busyFirst = busyTarget.Receive();
  ASSERT_TRUE(busyFirst);

  // Refresh the busy flow well within the limit until the idle one is gone and one more sweep
  // has passed.
  std::optional<std::chrono::steady_clock::time_point> sweptAt;
  const auto deadline = std::chrono::steady_clock::now() + 6 * timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    busyClient.SendTo(kServicePort, "refresh");
    auto got = busyTarget.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, busyFirst->port) << "the busy flow was replaced";
    if (!sweptAt && !Lines("abnormal read, closing", key(idlePort)).empty()) sweptAt = std::chrono::steady_clock::now();
    if (sweptAt && std::chrono::steady_clock::now() - *sweptAt > timeout + 200ms) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(sweptAt) << "the idle flow was never closed";
  EXPECT_GE(*sweptAt - idleSince, timeout) << "closed before it was idle for the limit";
  EXPECT_TRUE(Lines("abnormal read, closing", key(busyPort)).empty());
  EXPECT_TRUE(Forgotten().empty()) << "a swept flow says nothing about the rule";

  idleClient.SendTo(kServicePort, "again");
  ASSERT_TRUE(idleTarget.Receive());
  EXPECT_TRUE(WaitForCount("dailing udp", 2, key(idlePort)));
  EXPECT_EQ(Lines("dailing udp", key(idlePort)).size(), 2u);
}

TEST_F(UdpForwarderTest, StopEndsTheLoopAndClosesEveryFlow) {
  StartForwarder();
  const std::int64_t flowsBefore = Flows();
  const std::vector<int> ports = {40501, 40502};
  std::vector<std::unique_ptr<Road>> roads;
  for (int port : ports) {
    auto& road = *roads.emplace_back(std::make_unique<Road>(port));
    road.client.SendTo(kServicePort, "hello");
    ASSERT_TRUE(road.target.Receive());
  }
  auto kinds = [] {
    std::multiset<std::string> out;
    for (auto& t : runtime::SnapshotTasks()) out.insert(t.kind);
    return out;
  };
  // Each datagram task turns into its flow's pump once the first datagram is sent.
  EXPECT_TRUE(WaitUntil([&] { return kinds().count("udp flow") == 2; }));
  bool flowDetail = false;
  for (auto& t : runtime::SnapshotTasks()) {
    flowDetail |= t.kind == "udp flow" && t.detail == std::string(kClientIp) + ":40501 -> " + key(40501);
  }
  EXPECT_TRUE(flowDetail);
  EXPECT_EQ(Flows() - flowsBefore, 2);

  OnLoop([this] { fwd_->Stop(); });
  auto readFailed = logs_.WaitForMessage("failed to read from udp connection");
  ASSERT_TRUE(readFailed);
  EXPECT_FALSE(readFailed->Field("error").empty());
  for (int port : ports) EXPECT_TRUE(WaitForCount("abnormal read, closing", 1, key(port)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs_.LinesWithMessage("abnormal read, closing").size(), ports.size());
  EXPECT_EQ(logs_.LinesWithMessage("failed to read from udp connection").size(), 1u);
  EXPECT_TRUE(Forgotten().empty());
  EXPECT_EQ(Flows(), flowsBefore);
  EXPECT_FALSE(fwd_->Status().On);
  EXPECT_TRUE(WaitUntil([&] {
    auto k = kinds();
    return !k.contains("udp flow") && !k.contains("udp sweeper") && !k.contains("udp receive loop");
  })) << "tasks of the stopped forwarder still live";

  roads[0]->client.SendTo(kServicePort, "after stop");
  EXPECT_FALSE(roads[0]->target.Receive(300ms));
}

TEST_F(UdpForwarderTest, RefusedSourcesAreDropped) {
  const int notForwarded = 40600;
  notForwarded_.insert(notForwarded);
  StartForwarder();
  Peer target("127.0.0.1", notForwarded);

  struct Case {
    const char* name;
    std::function<void()> send;
    const char* message;
    nlohmann::ordered_json fields;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"from the service port", [] { sendFromPort(kServicePort, kServicePort, "loop"); }, "target is forward services",
       nlohmann::ordered_json::object(), false},
      {"to a port not forwarded into the guest",
       [&] {
         Peer client(kClientIp, notForwarded);
         client.SendTo(kServicePort, "host service");
       },
       "target is not forwarded into the guest", {{"target", key(notForwarded)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t droppedBefore = Dropped();
    const std::size_t askedBefore = AskedCount();
    c.send();
    auto line = logs_.WaitForMessage(c.message);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, "ERROR");
    EXPECT_EQ(line->fields, c.fields);
    EXPECT_TRUE(WaitUntil([&] { return Dropped() > droppedBefore; }));
    EXPECT_EQ(Dropped() - droppedBefore, 1);
    EXPECT_EQ(AskedCount() - askedBefore, c.asks ? 1u : 0u);
  }
  EXPECT_FALSE(target.Receive(300ms));
  EXPECT_TRUE(logs_.LinesWithMessage("dailing udp").empty());
}

// A port waiting for its rule keeps its datagrams, copies of their own bytes, up to a bound; beyond it
// they are dropped and counted, and the kept ones go out in order once the flow is open.
TEST_F(UdpForwarderTest, DatagramsWaitingForTheRuleAreBoundedCountedAndKeepTheirOrder) {
  const int livePort = 40701, waitingPort = 40700;
  gate_ = std::make_unique<runtime::Latch>(io_.get_executor());
  gatedPorts_ = {waitingPort};
  StartForwarder();
  Road live(livePort);
  live.client.SendTo(kServicePort, "open");
  auto opened = live.target.Receive();
  ASSERT_TRUE(opened);
  auto [target, client] = Road(waitingPort);
  target.GrowReceiveBuffer(16 << 20);

  // Exactly the bound, then more; sent in small batches, each taken in by the forwarder (the live
  // flow's ping comes after it) before the next, so that only the forwarder drops and never the kernel.
  // Each datagram costs its bytes and its length.
  const std::size_t size = 1024, fit = forward::NewPortQueueBytes / (size + forward::WaitingDatagrams::kLengthBytes),
                    extra = 50;
  auto payload = [&](std::size_t i) {
    std::string p = std::to_string(i);
    return p + std::string(size - p.size(), '.');
  };
  const std::int64_t droppedBefore = Dropped();
  for (std::size_t sent = 0; sent < fit + extra;) {
    for (std::size_t i = 0; i < 16 && sent < fit + extra; ++i) client.SendTo(kServicePort, payload(sent++));
    ASSERT_TRUE(PingPong(live, opened->port, "ping " + std::to_string(sent))) << sent;
  }
  EXPECT_EQ(AskedCount(), 2u) << "one request for the waiting port, whatever it queued";
  EXPECT_EQ(Dropped() - droppedBefore, static_cast<std::int64_t>(extra));

  OnLoop([this] { gate_->Release(); });
  for (std::size_t i = 0; i < fit; ++i) {
    auto got = target.Receive(2s);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->payload, payload(i));
  }
  client.SendTo(kServicePort, "after");
  auto after = target.Receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after");
  EXPECT_EQ(Dropped() - droppedBefore, static_cast<std::int64_t>(extra));
}

// A burst from new source ports (spoofable, UDP) while the monitor is slow: only so many new ports
// of one address wait for their rule, and the live flow's datagrams and replies keep moving.
TEST_F(UdpForwarderTest, BurstOfNewPortsNeverHoldsUpALiveFlow) {
  const int livePort = 41000, firstNew = 42000, burst = 1500;
  gate_ = std::make_unique<runtime::Latch>(io_.get_executor());
  for (int p = firstNew; p <= firstNew + burst; ++p) gatedPorts_.insert(p);
  StartForwarder();
  Road live(livePort);
  live.client.SendTo(kServicePort, "open");
  auto opened = live.target.Receive();
  ASSERT_TRUE(opened);
  const std::int64_t droppedBefore = Dropped();

  for (int i = 0; i < burst; ++i) {
    Peer(kClientIp, firstNew + i).SendTo(kServicePort, std::string(512, 'x'));
    if (i % 50 == 49) {
      ASSERT_TRUE(PingPong(live, opened->port, "ping " + std::to_string(i))) << i;
    }
  }
  const auto caps = forward::kDefaultNewPortCaps;
  EXPECT_EQ(AskedCount(), 1 + caps.perAddress);
  EXPECT_EQ(Dropped() - droppedBefore, static_cast<std::int64_t>(burst - caps.perAddress));
  // Another address still has its new port asked for.
  Peer other("127.0.0.3", firstNew + burst);
  other.SendTo(kServicePort, "mine");
  EXPECT_TRUE(WaitUntil([&] { return AskedCount() == 2 + caps.perAddress; }));
  // Replies queued on the live flow all come back while the new ports wait.
  for (int i = 0; i < 200; ++i) live.target.SendTo(opened->port, "r" + std::to_string(i));
  for (int i = 0; i < 200; ++i) {
    auto r = live.client.Receive(2s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->payload, "r" + std::to_string(i));
  }
  OnLoop([this] { gate_->Release(); });
  EXPECT_TRUE(PingPong(live, opened->port, "after"));
}

// Live flows are bounded per address that opened them and in total: a new port beyond either is
// dropped without asking for a rule, and counted, while every flow there has had a reply. A flow
// that never had one gives way to the new port instead (a scan's flows must not lock an address out).
TEST(UdpForwarderCaps, FlowsBeyondTheCapsAreRefusedBeforeTheMonitorUnlessOneWasNeverAnswered) {
  LogCapture logs;
  asio::io_context io;
  std::atomic<int> asked{0};
  lease::QemuHostForwardFunc callback =
      [&](net::Proto, int port, lease::Revoke) -> asio::awaitable<std::optional<lease::TargetLease>> {
    ++asked;
    co_return lease::TargetLease(port, nullptr);
  };
  auto made = forward::NewUDPForwarder(io.get_executor(), callback, kServicePort, log::Level::Info,
                                       forward::UdpLimits{.flows = {.perAddress = 2, .total = 3}});
  ASSERT_TRUE(made);
  asio::co_spawn(io, (*made)->Start(), asio::detached);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(logs.WaitForMessage("start reading request"));
  const std::int64_t refusedBefore = runtime::GlobalCounters().clientsOverLiveCap.load();

  struct Case {
    const char* from;
    int port;
    bool served;
    bool answer;  // the target replies, and the client sees it
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", 43001, true, true},    {"127.0.0.2", 43002, true, true},
      {"127.0.0.2", 43003, false, false},  // its address is at the cap, every flow answered
      {"127.0.0.3", 43004, true, false},   // the last place of all, never answered
      {"127.0.0.4", 43005, true, true},    // all are at the cap: 43004's flow gives way
      {"127.0.0.4", 43006, false, false}};  // all are at the cap again, every flow answered
  std::vector<std::unique_ptr<Peer>> targets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto& target = *targets.emplace_back(std::make_unique<Peer>("127.0.0.1", c.port));
    Peer client(c.from, c.port);
    client.SendTo(kServicePort, "hi");
    auto got = target.Receive(c.served ? 3s : 300ms);
    ASSERT_EQ(got.has_value(), c.served);
    if (!c.answer) continue;
    target.SendTo(got->port, "back");
    auto reply = client.Receive(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "back");
  }
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(runtime::GlobalCounters().clientsOverLiveCap.load() - refusedBefore, 2);
  asio::post(io, [&] { (*made)->Stop(); });
  ASSERT_TRUE(logs.WaitForMessage("failed to read from udp connection"));
  io.stop();
  runner.join();
}

TEST(UdpForwarderCreation, BindsTheServicePortOrReturnsTheSystemError) {
  LogCapture logs;
  asio::io_context io;
  Peer taken("0.0.0.0", 40800);
  struct Case {
    int port;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {40801, true, ""},
      {40800, false, std::error_code(EADDRINUSE, std::system_category()).message()},
      {70000, false, "invalid port 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto made = forward::NewUDPForwarder(io.get_executor(), nullptr, c.port, log::Level::Debug);
    ASSERT_EQ(made.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error().text, c.error);
      continue;
    }
    auto line = logs.WaitForMessage("start listening");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, "INFO");
    EXPECT_EQ(line->fields, nlohmann::ordered_json({{"addr", "0.0.0.0:" + std::to_string(c.port)}}));
    EXPECT_EQ((*made)->Status().Json(), R"({"network":"udp","port":"40801","on":false})");
  }
  EXPECT_EQ(logs.LinesWithMessage("start listening").size(), 1u);
}

// A datagram from one of QEMU's own forward sockets, or a reply to one, would go round between the
// service and QEMU for ever: none is relayed, whenever the rule was made. A client beside a
// loopback rule's socket is a client.
TEST_F(UdpForwarderTest, NothingGoesFromOrToQemusOwnForwardSockets) {
  const std::string dropped = "datagram of qemu's own forward socket dropped";
  const auto from = [](int port) { return std::string(kClientIp) + ":" + std::to_string(port); };
  const auto countedBefore = runtime::GlobalCounters().ruleSocketDatagrams.load();
  rulesMadeOnAsk_ = {40901};
  StartForwarder(forward::DefaultTimeout, ruleListensAt());

  // QEMU listens at the port on every address already, the sender's among them.
  AddRuleSocket("0.0.0.0", 40900);
  Road known(40900);
  known.client.SendTo(kServicePort, "looping");
  ASSERT_TRUE(WaitForCount(dropped, 1, from(40900)));
  // The rule is made for the datagram itself.
  Road fresh(40901);
  fresh.client.SendTo(kServicePort, "looping");
  ASSERT_TRUE(WaitForCount(dropped, 1, from(40901)));

  // The rule comes after the flow began: checked for every datagram and every reply.
  Road later(40902);
  later.client.SendTo(kServicePort, "before");
  auto got = later.target.Receive();
  ASSERT_TRUE(got);
  AddRuleSocket(kClientIp, 40902);
  later.target.SendTo(got->port, "reply");
  ASSERT_TRUE(WaitForCount(dropped, 1, from(40902)));
  later.client.SendTo(kServicePort, "after");
  ASSERT_TRUE(WaitForCount(dropped, 2, from(40902)));

  // A loopback rule's socket is on 127.0.0.1 only.
  AddRuleSocket("127.0.0.1", 40903);
  Road beside(40903);
  beside.client.SendTo(kServicePort, "real");
  auto real = beside.target.Receive();
  ASSERT_TRUE(real);
  beside.target.SendTo(real->port, "answer");
  auto answer = beside.client.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "answer");

  EXPECT_FALSE(known.target.Receive(0ms));
  EXPECT_FALSE(fresh.target.Receive(0ms));
  EXPECT_FALSE(later.target.Receive(0ms));  // "after"
  EXPECT_FALSE(later.client.Receive(0ms));  // "reply"
  EXPECT_EQ(runtime::GlobalCounters().ruleSocketDatagrams.load() - countedBefore, 4);
}

}  // namespace
}  // namespace ondavel
