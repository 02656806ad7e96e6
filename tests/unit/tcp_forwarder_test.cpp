#include "forward/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "log/logger.hpp"
#include "protocol.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"
#include "support/inprocess_tcp.hpp"
#include "support/log_capture.hpp"

namespace ondavel {
namespace {

using namespace ondavel::testing;

constexpr int kServicePort = protocol::kServicePort;
const std::string kServiceAddr = "127.0.0.1:" + std::to_string(kServicePort);

std::string header(int port) {
  const protocol::Header h = protocol::EncodeHeader(static_cast<std::uint16_t>(port));
  return {h.begin(), h.end()};
}

std::string errnoText(int e) { return std::error_code(e, std::system_category()).message(); }

std::vector<std::string> keys(const LogLine& line) {
  std::vector<std::string> out;
  for (auto& [k, v] : line.fields.items()) out.push_back(k);
  return out;
}

// A TCP forwarder on its own loop, with a host-forward callback the test controls.
class TcpForwarderTest : public ::testing::Test {
 protected:
  ~TcpForwarderTest() override {
    io.Stop();  // first: the loop's tasks refer to the members below
    if (HasFailure()) for (auto& l : logs.Lines()) fprintf(stderr, "log: %s\n", l.raw.c_str());
    if (!fillers.empty()) releaseDescriptors();
  }

  // How the callback answers, on the loop thread; every port is forwarded unless a test says otherwise.
  std::function<asio::awaitable<bool>(int port)> answer = [](int) -> asio::awaitable<bool> { co_return true; };
  forward::HeaderLimits headerLimits;
  forward::ClientCaps relayCaps = forward::kDefaultRelayCaps;
  // The host port handed out for a guest port: the same one unless a test says otherwise.
  std::function<int(int port)> hostPortOf = [](int port) { return port; };

  void start(log::Level level = log::Level::Info) {
    lease::QemuHostForwardFunc qemuFunc =
        [this](net::Proto proto, int port, lease::Revoke) -> asio::awaitable<std::optional<lease::TargetLease>> {
      const std::string network(net::Name(proto));
      record(asked, network, port);
      if (!co_await answer(port)) co_return std::nullopt;
      std::optional<lease::TargetLease> lease(std::in_place, hostPortOf(port), [this, network, port](lease::TargetEnd end, bool final) {
        if (!final) return;
        if (end == lease::TargetEnd::Gone) record(forgotten, network, port);
        std::lock_guard lock(mu);
        ends.emplace_back(port, end);
      });
      co_return lease;
    };
    ASSERT_TRUE(io.Run([&] {
      auto made = forward::NewTCPForwarder(io.Executor(), qemuFunc, kServicePort, level, headerLimits, relayCaps);
      ASSERT_TRUE(made.has_value()) << made.error().text;
      fwd = std::move(*made);
    }));
    log::SetLevel("tcp-forwarder", level);
    ASSERT_TRUE(fwd);
    started = io.Spawn(fwd->Start());
    ASSERT_TRUE(logs.WaitForMessage("start accepting request"));
  }

  void stop() { ASSERT_TRUE(io.Run([&] { fwd->Stop(); })); }

  std::vector<std::pair<std::string, int>> calls(const std::vector<std::pair<std::string, int>>& which) {
    std::lock_guard lock(mu);
    return which;
  }
  int askedFor(int port) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(asked.begin(), asked.end(), std::pair<std::string, int>("tcp", port)));
  }

  // Waits until `message` has been logged `n` times in all; the n-th such line.
  std::optional<LogLine> nthLine(const std::string& message, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::size_t seen = 0;
    return logs.WaitForLine([&](const LogLine& l) { return l.message == message && ++seen == n; }, timeout);
  }

  // The client relays through the forwarder to an echo target.
  void expectEcho(TcpClient& client, const std::string& data) {
    ASSERT_TRUE(client.Send(data));
    EXPECT_EQ(client.ReadExactly(data.size()), data);
  }

  // A client whose relay to `port` is up: connected, header sent, one echo back.
  TcpClient relayedClient(int port) {
    TcpClient client = TcpClient::To(kServicePort);
    EXPECT_TRUE(client.Send(header(port)));
    expectEcho(client, "relay up");
    return client;
  }

  // Uses up every free descriptor of the process until release().
  void exhaustDescriptors() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    savedLimit = lim;
    lim.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.emplace_back(fd);
    ASSERT_EQ(errno, EMFILE);
  }
  void releaseDescriptors() {
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &savedLimit);
  }

  struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };

  LogCapture logs;  // before the loop: the forwarder logs until the loop stops
  // Before the loop too: leases still held when it stops report as their tasks are destroyed.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> asked, forgotten;
  std::vector<std::pair<int, lease::TargetEnd>> ends;  // leases given back: guest port, how it ended
  IoThread io;
  std::unique_ptr<forward::Forwarder> fwd;
  std::future<void> started;
  std::vector<Fd> fillers;
  rlimit savedLimit{};

 private:
  void record(std::vector<std::pair<std::string, int>>& into, std::string_view network, int port) {
    std::lock_guard lock(mu);
    into.emplace_back(std::string(network), port);
  }
};

TEST_F(TcpForwarderTest, RelaysToThePortTheHeaderNames) {
  start(log::Level::Debug);
  auto listening = logs.WaitForMessage("start listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->Field("addr"), "[::]:" + std::to_string(kServicePort));  // one dual-stack socket takes IPv4 clients too
  EXPECT_TRUE(fwd->Status().On);

  const struct {
    std::string header;
    int port;
    bool samePacket;  // the first data travels with the header
    bool thenEnds;    // and the client's end of input right behind them
  } cases[] = {
      {std::string("\x50\x00", 2), 80, false, false},
      {std::string("\x00\x01", 2), 256, true, false},
      {std::string("\x39\x30", 2), 12345, true, false},
      {std::string("\x51\x00", 2), 81, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("port " + std::to_string(c.port));
    EchoServer target(io.Executor(), c.port);
    TcpClient client = TcpClient::To(kServicePort);
    const std::string data = "data for " + std::to_string(c.port);
    if (c.samePacket) {
      ASSERT_TRUE(client.Send(c.header + data));
      if (c.thenEnds) client.ShutdownWrite();
    } else {
      ASSERT_TRUE(client.Send(c.header));
      ASSERT_TRUE(WaitUntil([&] { return askedFor(c.port) == 1; }));
      ASSERT_TRUE(client.Send(data));
    }
    // The echo holds exactly the data: the header was consumed, nothing after it was lost.
    if (c.thenEnds) {
      // The target saw the end after the data: the echo ends, and so does the client's stream.
      const StreamEnd echoed = client.ReadToEnd();
      EXPECT_TRUE(echoed.closed);
      EXPECT_EQ(echoed.data, data);
    } else {
      EXPECT_EQ(client.ReadExactly(data.size()), data);
    }
    EXPECT_EQ(target.Accepted(), 1);

    const std::string clientAddr = "127.0.0.1:" + std::to_string(client.LocalPort());
    auto accepted = logs.WaitForLine(
        [&](const LogLine& l) { return l.message == "accept request" && l.Field("remote") == clientAddr; });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(keys(*accepted), (std::vector<std::string>{"local", "remote"}));
    EXPECT_EQ(accepted->Field("local"), kServiceAddr);
    EXPECT_EQ(accepted->level, "DEBUG");
    const std::string targetAddr = "127.0.0.1:" + std::to_string(c.port);
    auto forwarding = logs.WaitForLine(
        [&](const LogLine& l) { return l.message == "start forward packet" && l.Field("target") == targetAddr; });
    ASSERT_TRUE(forwarding);
    EXPECT_EQ(keys(*forwarding), (std::vector<std::string>{"original", "target"}));
    EXPECT_EQ(forwarding->Field("original"), kServiceAddr);
  }
  EXPECT_TRUE(logs.LinesWithMessage("error when forward connection").empty());
}

// The socket of this process whose addresses match, or -1.
int findSocket(const std::function<bool(int localPort, int peerPort)>& match) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    auto port = [](const sockaddr_storage& a) {
      return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                           : reinterpret_cast<const sockaddr_in&>(a).sin_port);
    };
    if (match(port(local), port(peer))) return fd;
  }
  return -1;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

TEST_F(TcpForwarderTest, ClientAndTargetConnectionsHaveNoDelayAndKeepAlive) {
  start();
  EchoServer target(io.Executor(), 8080);
  TcpClient client = relayedClient(8080);

  const int clientPort = client.LocalPort();
  const struct {
    const char* side;
    int fd;
  } sides[] = {
      {"accepted from the client", findSocket([&](int local, int peer) { return local == kServicePort && peer == clientPort; })},
      {"dialed to the target", findSocket([](int, int peer) { return peer == 8080; })},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.side);
    ASSERT_GE(side.fd, 0);
    EXPECT_EQ(intOption(side.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(side.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(side.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(side.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(side.fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    EXPECT_EQ(intOption(side.fd, IPPROTO_TCP, TCP_INQ), 1);  // the relay's reads count what is left
  }
}

TEST_F(TcpForwarderTest, TakenPortFailsWithTheSystemError) {
  start();
  std::optional<std::string> err;
  ASSERT_TRUE(io.Run([&] {
    auto second = forward::NewTCPForwarder(io.Executor(), nullptr, kServicePort, log::Level::Info);
    if (!second) err = second.error().text;
  }));
  EXPECT_EQ(err, errnoText(EADDRINUSE));
  EXPECT_EQ(logs.LinesWithMessage("start listening").size(), 1u);  // the caller logs the failure
}

TEST_F(TcpForwarderTest, RefusedTargetsCloseTheClient) {
  answer = [](int port) -> asio::awaitable<bool> { co_return port == 8081; };
  start();
  EchoServer hostService(io.Executor(), 8080);  // a host-side service that is not forwarded

  const struct {
    const char* name;
    int port;
    const char* message;
    nlohmann::ordered_json fields;
    int asks;    // times the callback is asked
    int forgets;
  } cases[] = {
      {"the service itself", kServicePort, "target is forward service", nlohmann::ordered_json::object(), 1, 0},
      {"a host port not forwarded", 8080, "target is not forwarded into the guest", {{"target", "127.0.0.1:8080"}},
       1, 0},
      {"nothing listening", 8081, "fail to dial target",
       {{"port", std::to_string(kServicePort)}, {"target", "127.0.0.1:8081"}, {"error", errnoText(ECONNREFUSED)}}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client = TcpClient::To(kServicePort);
    ASSERT_TRUE(client.Send(header(c.port) + "data"));
    auto end = client.ReadToEnd();
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.data, "");
    auto line = logs.WaitForMessage(c.message);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, "ERROR");
    EXPECT_EQ(line->fields.dump(), c.fields.dump());  // keys in this order
    EXPECT_EQ(askedFor(c.port), c.asks);
    auto forgot = calls(forgotten);
    EXPECT_EQ(std::count(forgot.begin(), forgot.end(), std::pair<std::string, int>("tcp", c.port)), c.forgets);
  }
  EXPECT_EQ(hostService.Accepted(), 0);
}

TEST_F(TcpForwarderTest, RuleLostWithARestartedQemuIsMadeAgain) {
  const struct {
    const char* name;
    bool restored;  // the second request makes the rule again
  } cases[] = {{"rule made again", true}, {"rule cannot be made", false}};
  int port = 9100;
  std::unique_ptr<EchoServer> guest;
  answer = [&](int p) -> asio::awaitable<bool> {
    // The first request finds the port marked forwarded although nothing listens any more.
    if (askedFor(p) == 1) co_return true;
    if (p == 9100) guest = std::make_unique<EchoServer>(io.Executor(), p);
    co_return p == 9100;
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client = TcpClient::To(kServicePort);
    ASSERT_TRUE(client.Send(header(port)));
    if (c.restored) {
      expectEcho(client, "after the restart");
    } else {
      EXPECT_TRUE(client.ReadToEnd().closed);
      auto line = logs.WaitForMessage("fail to dial target");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->Field("target"), "127.0.0.1:" + std::to_string(port));
    }
    EXPECT_EQ(askedFor(port), 2);
    ++port;
  }
  EXPECT_EQ(calls(forgotten), (std::vector<std::pair<std::string, int>>{{"tcp", 9100}, {"tcp", 9101}}));
  EXPECT_EQ(logs.LinesWithMessage("fail to dial target").size(), 1u);
}

// The guest's port may be forwarded from another host port (its own is busy on the host): the relay
// dials the host port, the lease is given back with what the target showed.
TEST_F(TcpForwarderTest, DialsTheHostPortOfTheLeaseAndReportsHowTheTargetEnded) {
  hostPortOf = [](int port) { return port + 1000; };
  start();
  EchoServer guest(io.Executor(), 10022);
  EchoServer refusing(io.Executor(), 10023, /*silent=*/true);
  struct Case {
    const char* name;
    int port;
    std::function<void(TcpClient&)> client;
    lease::TargetEnd end;
  } cases[] = {
      {"answered", 9022, [this](TcpClient& c) { expectEcho(c, "hello"); }, lease::TargetEnd::Answered},
      {"target closed first, silent", 9023, [](TcpClient& c) { EXPECT_TRUE(c.ReadToEnd().closed); },
       lease::TargetEnd::Unanswered},
      {"client left first", 9022, [](TcpClient& c) { c.Close(); }, lease::TargetEnd::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = [&] {
      std::lock_guard lock(mu);
      return ends.size();
    }();
    TcpClient client = TcpClient::To(kServicePort);
    ASSERT_TRUE(client.Send(header(c.port)));
    c.client(client);
    client.Close();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return ends.size() == before + 1;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(ends.back(), std::make_pair(c.port, c.end));
  }
  EXPECT_EQ(guest.Accepted(), 2);

  // Failures name the address really dialled.
  TcpClient client = TcpClient::To(kServicePort);
  ASSERT_TRUE(client.Send(header(9024)));
  EXPECT_TRUE(client.ReadToEnd().closed);
  auto line = logs.WaitForMessage("fail to dial target");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("target"), "127.0.0.1:10024");
}

TEST_F(TcpForwarderTest, BadClientsCostOnlyTheirOwnConnection) {
  answer = [](int port) -> asio::awaitable<bool> { co_return port == 9000; };
  start();
  EchoServer target(io.Executor(), 9000);
  TcpClient steady = relayedClient(9000);
  const int baseline = OpenDescriptors();

  const std::string eof = asio::error_code(asio::error::eof).message();
  const struct {
    const char* name;
    std::function<void(TcpClient&)> misbehave;
    const char* message;
    std::string error;  // the line's `error` field, "" when it has none
  } cases[] = {
      {"closes before sending", [](TcpClient& c) { c.Close(); }, "fail to read first two bytes of packet", eof},
      {"one byte then close", [](TcpClient& c) { c.Send("\x50"), c.Close(); }, "fail to read first two bytes of packet",
       eof},
      {"one byte then reset", [](TcpClient& c) { c.Send("\x50"), c.Reset(); }, "fail to read first two bytes of packet",
       errnoText(ECONNRESET)},
      {"silent while another client relays",
       [&](TcpClient& c) {
         expectEcho(steady, "meanwhile");
         c.Close();
       },
       "fail to read first two bytes of packet", eof},
      {"garbage", [](TcpClient& c) { c.Send(RandomBytes(512, 7)), c.Close(); },
       "target is not forwarded into the guest", ""},
      {"resets while relaying",
       [&](TcpClient& c) {
         c.Send(header(9000));
         expectEcho(c, "some");
         c.Reset();
       },
       "error when forward connection",
       asio::error_code(asio::error::operation_aborted).message() + "\n" + errnoText(ECONNRESET)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs.LinesWithMessage(c.message).size();
    TcpClient client = TcpClient::To(kServicePort);
    c.misbehave(client);
    client.Close();
    auto line = nthLine(c.message, before + 1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Field("error"), c.error);
    EXPECT_TRUE(WaitForDescriptors(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
    expectEcho(steady, "still here");
  }
}

// A client bound to another loopback address, so that it counts apart from 127.0.0.1's clients.
TcpClient clientFrom(const char* addr) {
  TcpClient client;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  EXPECT_EQ(bind(client.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(client.Connect(kServicePort), 0);
  return client;
}

TEST_F(TcpForwarderTest, ClientsWhoseHeaderIsLateAreClosed) {
  headerLimits.timeout = 300ms;
  start();
  EchoServer target(io.Executor(), 9000);
  const int baseline = OpenDescriptors();
  TcpClient silent = TcpClient::To(kServicePort);
  TcpClient oneByte = TcpClient::To(kServicePort);
  ASSERT_TRUE(oneByte.Send("\x28"));
  TcpClient prompt = relayedClient(9000);
  // A header that arrives in two parts before the bound is in time.
  TcpClient split = TcpClient::To(kServicePort);
  ASSERT_TRUE(split.Send("\x28"));
  ASSERT_TRUE(split.Send("\x23"));
  expectEcho(split, "split");

  for (TcpClient* late : {&silent, &oneByte}) {
    StreamEnd end = late->ReadToEnd(3s);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.data, "");
  }
  ASSERT_TRUE(nthLine("fail to read first two bytes of packet", 2));
  auto lines = logs.LinesWithMessage("fail to read first two bytes of packet");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, "ERROR");
    EXPECT_EQ(l.Field("error"), "header did not arrive in time");
  }
  // Past the bound, relays that began in time carry on.
  std::this_thread::sleep_for(400ms);
  expectEcho(prompt, "still relaying");
  expectEcho(split, "still relaying");
  EXPECT_EQ(logs.LinesWithMessage("fail to read first two bytes of packet").size(), 2u);
  for (TcpClient* c : {&silent, &oneByte, &prompt, &split}) c->Close();
  EXPECT_TRUE(WaitForDescriptors(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
}

TEST_F(TcpForwarderTest, OneAddressHasOnlySoManyClientsWaitingForTheirHeader) {
  headerLimits.waitingPerAddress = 3;
  start(log::Level::Debug);
  EchoServer target(io.Executor(), 9000);
  const auto overCap = [] { return runtime::GlobalCounters().clientsOverWaitingCap.load(); };
  const auto before = overCap();
  std::vector<TcpClient> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(TcpClient::To(kServicePort));

  TcpClient newest = TcpClient::To(kServicePort);
  StreamEnd end = newest.ReadToEnd(3s);
  EXPECT_TRUE(end.closed);
  auto line = logs.WaitForMessage("too many connections waiting for header");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "DEBUG");
  EXPECT_EQ(line->Field("remote"), "127.0.0.1:" + std::to_string(newest.LocalPort()));
  EXPECT_EQ(overCap(), before + 1);

  // Another address is not held back, and those waiting are still served once they send.
  TcpClient other = clientFrom("127.0.0.2");
  ASSERT_TRUE(other.Send(header(9000)));
  expectEcho(other, "from elsewhere");
  ASSERT_TRUE(waiting[0].Send(header(9000)));
  expectEcho(waiting[0], "waited");
  // Its header in, the first no longer counts: one more from 127.0.0.1 may wait.
  TcpClient next = TcpClient::To(kServicePort);
  ASSERT_TRUE(next.Send(header(9000)));
  expectEcho(next, "admitted");
  EXPECT_EQ(overCap(), before + 1);
  EXPECT_TRUE(logs.LinesWithMessage("fail to read first two bytes of packet").empty());
}

TEST_F(TcpForwarderTest, AllAddressesTogetherHaveOnlySoManyClientsWaitingForTheirHeader) {
  headerLimits.waitingPerAddress = 3;
  headerLimits.waitingTotal = 4;
  start();
  EchoServer target(io.Executor(), 9000);
  const auto overCap = [] { return runtime::GlobalCounters().clientsOverWaitingCap.load(); };
  const auto before = overCap();
  std::vector<TcpClient> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(TcpClient::To(kServicePort));
  waiting.push_back(clientFrom("127.0.0.2"));
  // Within its own address's cap, but everyone's is reached.
  TcpClient third = clientFrom("127.0.0.3");
  EXPECT_TRUE(third.ReadToEnd(3s).closed);
  EXPECT_EQ(overCap(), before + 1);
  ASSERT_TRUE(waiting[3].Send(header(9000)));
  expectEcho(waiting[3], "served");
  TcpClient fourth = clientFrom("127.0.0.4");
  ASSERT_TRUE(fourth.Send(header(9000)));
  expectEcho(fourth, "room again");
}

// Live relays each hold a descriptor of QEMU: one address, and all together, have only so many.
// A client beyond either is closed once its header is in, before any rule is asked for.
TEST_F(TcpForwarderTest, LiveRelaysAreBoundedPerAddressAndInTotal) {
  relayCaps = {.perAddress = 2, .total = 3};
  start(log::Level::Debug);
  EchoServer target(io.Executor(), 9000);
  const auto overCap = [] { return runtime::GlobalCounters().clientsOverLiveCap.load(); };
  const auto before = overCap();
  std::vector<TcpClient> live;
  for (int i = 0; i < 2; ++i) live.push_back(relayedClient(9000));
  const int askedBefore = askedFor(9001);

  struct Case {
    const char* from;
    bool served;
  };
  const std::vector<Case> cases = {{"127.0.0.1", false},   // its address is at the cap
                                   {"127.0.0.2", true},
                                   {"127.0.0.3", false}};  // everyone is
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    TcpClient client = clientFrom(c.from);
    ASSERT_TRUE(client.Send(header(9000)));
    if (c.served) {
      expectEcho(client, "relayed");
      live.push_back(std::move(client));
    } else {
      EXPECT_TRUE(client.ReadToEnd(3s).closed);
    }
  }
  EXPECT_EQ(overCap(), before + 2);
  auto line = logs.WaitForMessage("too many live relays");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "DEBUG");
  // A refused client asks for no rule.
  TcpClient refused = clientFrom("127.0.0.4");
  ASSERT_TRUE(refused.Send(header(9001)));
  EXPECT_TRUE(refused.ReadToEnd(3s).closed);
  EXPECT_EQ(askedFor(9001), askedBefore);

  // A relay that ends gives its place back.
  // (It gives it back as its task ends, a moment after the close: tried until then.)
  live[0].Close();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    TcpClient next = TcpClient::To(kServicePort);
    served = next.Send(header(9000) + "in its place") && next.ReadExactly(12, 1s) == "in its place";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(TcpForwarderTest, StopRefusesNewClientsAndKeepsRelaying) {
  start();
  EchoServer target(io.Executor(), 9000);
  TcpClient relaying = relayedClient(9000);
  auto waited = io.Spawn(fwd->Wait());

  stop();
  ASSERT_TRUE(Ready(started));
  EXPECT_TRUE(Ready(waited));
  EXPECT_TRUE(logs.WaitForMessage("accept filed due to forward service closed"));
  EXPECT_FALSE(fwd->Status().On);
  TcpClient late;
  EXPECT_EQ(late.Connect(kServicePort), ECONNREFUSED);
  expectEcho(relaying, "after stop");
  EXPECT_TRUE(logs.LinesWithMessage("accept failed").empty());
}

TEST_F(TcpForwarderTest, CarriesLargeStreamsBothWays) {
  start();
  EchoServer target(io.Executor(), 9000);
  std::vector<TcpClient> clients;
  std::vector<Transfer> transfers;
  for (unsigned i = 0; i < 3; ++i) {
    clients.push_back(TcpClient::To(kServicePort));
    std::string data = RandomBytes(2 << 20, i);
    transfers.emplace_back(clients.back().Fd(), header(9000) + data, data.size());
  }
  ASSERT_TRUE(RunTransfers(transfers));
  for (auto& t : transfers) EXPECT_TRUE(t.in == t.out.substr(2));
}

TEST_F(TcpForwarderTest, ManyClientsAtOnceForANewPort) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // Like the registry: one monitor connection at a time; a request that finds the rule made returns
  // at once. QEMU listens on the port only once the rule exists.
  runtime::AsyncMutex monitor;
  std::unique_ptr<EchoServer> guest;
  answer = [&](int port) -> asio::awaitable<bool> {
    if (guest) co_return true;
    co_await monitor.Lock();
    if (!guest) {
      asio::steady_timer exchange(io.Executor(), 20ms);
      co_await exchange.async_wait(asio::use_awaitable);
      guest = std::make_unique<EchoServer>(io.Executor(), port);
    }
    monitor.Unlock();
    co_return true;
  };
  constexpr int kClients = 200;
  relayCaps = {.perAddress = kClients, .total = kClients};  // all from one address
  start();

  std::vector<TcpClient> clients;
  std::vector<Transfer> transfers;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(TcpClient::To(kServicePort));
    std::string data = RandomBytes(1000, static_cast<unsigned>(i));
    transfers.emplace_back(clients.back().Fd(), header(9300) + data, data.size());
  }
  ASSERT_TRUE(RunTransfers(transfers));
  int intact = 0;
  for (auto& t : transfers) intact += t.in == t.out.substr(2);
  EXPECT_EQ(intact, kClients);
  EXPECT_EQ(askedFor(9300), kClients);
  EXPECT_TRUE(logs.LinesWithMessage("fail to dial target").empty());
  EXPECT_EQ(runtime::GlobalCounters().tcpRelays.load(), kClients);

  clients.clear();
  EXPECT_TRUE(WaitUntil([] { return runtime::GlobalCounters().tcpRelays.load() == 0; }));
}

TEST_F(TcpForwarderTest, PausesAcceptingWhileOutOfDescriptors) {
  start();
  EchoServer target(io.Executor(), 9000);
  const std::string tooMany = errnoText(EMFILE);
  TcpClient first, second;  // their sockets exist before the descriptors run out
  const int idle = OpenDescriptors();
  {
    // The target and the forwarder wait in accept before the descriptors run out.
    TcpClient warm = relayedClient(9000);
  }
  ASSERT_TRUE(WaitForDescriptors(idle));

  exhaustDescriptors();
  ASSERT_EQ(first.Connect(kServicePort), 0);  // waits in the backlog
  auto failed = nthLine("accept failed", 3);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Field("error"), tooMany);
  std::this_thread::sleep_for(300ms);
  // Pausing 5, 10, 20, ... ms gives a handful of lines here; retrying at once would give thousands.
  const std::size_t round1 = logs.LinesWithMessage("accept failed").size();
  EXPECT_LE(round1, 20u);
  releaseDescriptors();
  ASSERT_TRUE(first.Send(header(9000)));
  expectEcho(first, "served after the pause");

  // The pause starts again from the shortest after a success, and Stop ends a long one at once.
  exhaustDescriptors();
  ASSERT_EQ(second.Connect(kServicePort), 0);
  ASSERT_TRUE(nthLine("accept failed", round1 + 9));  // the ninth pause lasts a second
  releaseDescriptors();  // the pause goes on regardless
  stop();
  EXPECT_TRUE(Ready(started, 300ms));
  EXPECT_TRUE(logs.WaitForMessage("accept filed due to forward service closed"));
}

}  // namespace
}  // namespace ondavel
