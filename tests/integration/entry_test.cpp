// The entry as a whole binary: settings, start-up order, stop signals and fatal start-up failures.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "private_tmp.hpp"
#include "protocol.hpp"
#include "service_process.hpp"
#include "version.hpp"

namespace ondavel::testing {
namespace {

constexpr std::uint16_t kServicePort = protocol::kServicePort;

TEST(Entry, StartsInOrderAndStopsWithStatusZeroOnRepeatedSigterm) {
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  std::vector<std::string> messages;
  for (const auto& l : service.Lines()) {
    if (l.module == "main" || l.message == "start listening") messages.push_back(l.message);
  }
  std::vector<std::string> want = {"creating qemu hostfwd service", "setup tcp forwarder", "start listening",
                                   "setup udp forwarder", "start listening"};
  EXPECT_EQ(messages, want);
  auto listening = service.LinesWithMessage("start listening");
  ASSERT_EQ(listening.size(), 2u);
  EXPECT_EQ(listening[0].module, "tcp-forwarder");
  EXPECT_EQ(listening[0].Field("addr"), "[::]:" + std::to_string(kServicePort));
  EXPECT_EQ(listening[1].module, "udp-forwarder");
  EXPECT_EQ(listening[1].Field("addr"), "0.0.0.0:" + std::to_string(kServicePort));

  service.Signal(SIGTERM);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
  EXPECT_TRUE(service.WaitForMessage("accept filed due to forward service closed", std::chrono::milliseconds(0)));
  EXPECT_TRUE(service.WaitForMessage("failed to read from udp connection", std::chrono::milliseconds(0)));
}

TEST(Entry, SigintStopsAndSigusr1DoesNot) {
  ASSERT_TRUE(PrivateTmp());
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  service.Signal(SIGUSR1);
  ASSERT_TRUE(service.WaitForMessage("runtime stack dump has created"));
  EXPECT_FALSE(service.WaitExit(std::chrono::milliseconds(200)));
  service.Signal(SIGINT);
  EXPECT_EQ(service.WaitExit(), 0);
}

// Stop and dump signals that keep arriving while the service winds down must never find a default
// action (which would end it with 128+signal instead of 0).
TEST(Entry, SignalsThatKeepComingWhileItEndsLeaveStatusZero) {
  ASSERT_TRUE(PrivateTmp());
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  const int storm[] = {SIGTERM, SIGINT, SIGUSR1};
  std::optional<int> status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (unsigned i = 0; !status && std::chrono::steady_clock::now() < deadline; ++i) {
    if (kill(service.Pid(), storm[i % 3]) != 0) break;  // gone: reaped below
    status = service.WaitExit(std::chrono::milliseconds(0));
  }
  if (!status) status = service.WaitExit();
  EXPECT_EQ(status, 0);
}

// A stop that comes while a dump is asked for, or while its file is being written off the loop,
// must not let the dump's completion reach the loop after the loop is gone (it once crashed the
// process at exit with SIGSEGV, a few runs in a hundred).
TEST(Entry, StopWhileADumpIsWrittenLeavesStatusZero) {
  ASSERT_TRUE(PrivateTmp());
  struct Case {
    const char* name;
    bool waitForWriting;  // stop once the dump's log lines are out and its file is being written
  } cases[] = {{"dump and stop at once", false}, {"stop while the file is written", true}};
  for (const auto& c : cases) {
    for (int round = 0; round < 25; ++round) {
      ServiceProcess service;
      ASSERT_TRUE(service.WaitReady()) << c.name;
      service.Signal(SIGUSR1);
      if (c.waitForWriting) ASSERT_TRUE(service.WaitForMessage("qemu hostfwd port info")) << c.name;
      service.Signal(SIGTERM);
      ASSERT_EQ(service.WaitExit(), 0) << c.name << ", round " << round;
    }
  }
}

// A TCP client that asks for `port`; returns once the echo came back through the service.
void RoundTrip(std::uint16_t port) {
  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(SendAll(client.get(), WithHeader(port, "ping")));
  EXPECT_EQ(RecvExact(client.get(), 4), "ping");
}

TEST(Entry, DebugSettingIsExactlyY) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug;
  } cases[] = {{"y", true}, {"yes", false}, {"Y", false}, {"1", false}, {"", false}, {nullptr, false}};
  FakeMonitor monitor;
  TcpEchoServer echo(8080);
  for (const auto& c : cases) {
    ProcessOptions opts;
    if (c.value) opts.env["DEBUG"] = c.value; else opts.unsetEnv.push_back("DEBUG");
    ServiceProcess service(opts);
    ASSERT_TRUE(service.WaitReady());
    RoundTrip(8080);
    // The monitor's own debug lines do not depend on the setting.
    EXPECT_TRUE(service.WaitForMessage("hmp over qmp executed")) << (c.value ? c.value : "unset");
    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitExit(), 0);
    EXPECT_EQ(!service.LinesWithMessage("accept request").empty(), c.debug) << (c.value ? c.value : "unset");
    EXPECT_EQ(!service.LinesWithMessage("start forward packet").empty(), c.debug);
  }
}

TEST(Entry, GuestAddressComesFromVmAddr) {
  struct Case {
    const char* value;
    const char* rule;
  } cases[] = {
      {nullptr, "hostfwd_add tcp::8080-20.20.20.21:8080"},
      {"", "hostfwd_add tcp::8080-20.20.20.21:8080"},
      {"10.0.2.15", "hostfwd_add tcp::8080-10.0.2.15:8080"},
      {"fd00::15", "hostfwd_add tcp::8080-[fd00::15]:8080"},
  };
  TcpEchoServer echo(8080);
  for (const auto& c : cases) {
    FakeMonitor monitor;
    ProcessOptions opts;
    if (c.value) opts.env["VM_ADDR"] = c.value; else opts.unsetEnv.push_back("VM_ADDR");
    ServiceProcess service(opts);
    ASSERT_TRUE(service.WaitReady());
    RoundTrip(8080);
    ASSERT_TRUE(monitor.WaitForCommands(1));
    EXPECT_EQ(monitor.Commands().front(), c.rule);
  }
}

TEST(Entry, TakenTcpPortIsFatalAndUdpIsNeverCreated) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // earlier connections may linger in TIME_WAIT
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kServicePort);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  Fd holder(fd);

  ServiceProcess service;
  EXPECT_EQ(service.WaitExit(), 1);
  auto fatal = service.LinesWithMessage("failed to create tcp forwarder");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, "FATAL");
  EXPECT_FALSE(fatal[0].Field("error").empty());
  EXPECT_TRUE(service.LinesWithMessage("setup udp forwarder").empty());
}

TEST(Entry, TakenUdpPortIsFatal) {
  Fd holder = UdpSocket(kServicePort, "0.0.0.0");
  ServiceProcess service;
  EXPECT_EQ(service.WaitExit(), 1);
  auto fatal = service.LinesWithMessage("failed to create udp forwarder");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, "FATAL");
}

// Only --version is taken; any other argument is a usage error that starts nothing. `stream` picks
// what the test sees: "stdout" or "stderr".
TEST(Entry, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stream;
    std::string output;
  };
  const std::string usage =
      "usage: ondavel [--version] (no other arguments; settings come from the environment: VM_ADDR, DEBUG and "
      "ONDAVEL_..., see ondavel(8))\n";
  const std::string version = "ondavel " + std::string(kVersion) + "\n";
  const Case cases[] = {
      {{"--version"}, 0, "stdout", version},
      {{"--version"}, 0, "stderr", ""},
      {{"--version", "x"}, 2, "stderr", usage},
      {{"--version", "x"}, 2, "stdout", ""},
      {{"-h"}, 2, "stderr", usage},
      {{"VM_ADDR=1.2.3.4"}, 2, "stderr", usage},
      {{""}, 2, "stderr", usage},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.stream) + " of ondavel";
    for (const auto& a : c.args) label += " '" + a + "'";
    SCOPED_TRACE(label);
    ProcessOptions opts;
    opts.binary = "/bin/sh";
    const std::string keep = c.stream == std::string("stdout") ? "exec \"$0\" \"$@\" 2>/dev/null"
                                                                : "exec \"$0\" \"$@\" 2>&1 >/dev/null";
    opts.args = {"-c", keep, ONDAVEL_BIN};
    opts.args.insert(opts.args.end(), c.args.begin(), c.args.end());
    ServiceProcess process(opts);
    EXPECT_EQ(process.WaitExit(), c.status);
    EXPECT_EQ(process.Output(), c.output);
  }
}

}  // namespace
}  // namespace ondavel::testing
