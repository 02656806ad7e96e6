// SIGUSR1 on the whole binary: status lines, forwarded-port lists and the stack dump file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "netns.hpp"
#include "private_tmp.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint16_t kServicePort = protocol::kServicePort;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Info {
  LogLine status, ports, dump;
};

// Sends SIGUSR1 and collects the three lines it produces (the n-th set since start).
Info RequestInfo(ServiceProcess& service, std::size_t n = 1) {
  service.Signal(SIGUSR1);
  auto nth = [&](const std::string& message) {
    std::size_t seen = 0;
    auto l = service.WaitForLine([&](const LogLine& line) {
      return (line.message == message || (message == "dump" && (line.message == "runtime stack dump has created" ||
                                                                 line.message == "failed to create log file"))) &&
             ++seen == n;
    });
    return l.value_or(LogLine{});
  };
  return Info{nth("forwarder info"), nth("qemu hostfwd port info"), nth("dump")};
}

TEST(Diagnostics, BeforeAnyClientListsAreEmptyAndBothServicesOn) {
  ASSERT_TRUE(PrivateTmp(false));
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  Info info = RequestInfo(service);
  EXPECT_EQ(info.status.module, "main");
  const std::string port = std::to_string(kServicePort);
  EXPECT_EQ(info.status.Field("tcp"), R"({"network":"tcp","port":")" + port + R"(","on":true})");
  EXPECT_EQ(info.status.Field("udp"), R"({"network":"udp","port":")" + port + R"(","on":true})");
  EXPECT_EQ(info.ports.fields.dump(), R"({"tcp":[],"udp":[]})");
  EXPECT_NE(info.ports.raw.find(R"({"tcp": [], "udp": []})"), std::string::npos);
}

TEST(Diagnostics, ListsForwardedPortsAndDumpsTheLiveRelay) {
  ASSERT_TRUE(PrivateTmp(false));
  FakeMonitor monitor;
  TcpEchoServer tcpEcho(80);
  UdpEchoServer udpEcho(53);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());

  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(client.get(), WithHeader(80, "held")));
  ASSERT_EQ(RecvExact(client.get(), 4), "held");
  // From another host: a socket of this one at port 53 could only be QEMU's own, once it has the rule.
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  Fd udpClient;
  peer.Run([&] { udpClient = UdpSocket(53, "0.0.0.0"); });
  ASSERT_TRUE(SendTo(udpClient.get(), "query", kServicePort, "192.0.2.1"));
  ASSERT_TRUE(RecvFrom(udpClient.get()));
  // Excluded ports never get a rule.
  Fd excluded = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(excluded.get(), WithHeader(protocol::kMonitorPort)));
  EXPECT_TRUE(WaitClosed(excluded.get()));
  ASSERT_TRUE(service.WaitForMessage("target is not forwarded into the guest"));

  Info info = RequestInfo(service);
  EXPECT_EQ(info.ports.fields.dump(), R"({"tcp":[80],"udp":[53]})");
  ASSERT_EQ(info.dump.message, "runtime stack dump has created");
  std::string path = info.dump.Field("log path");
  EXPECT_EQ(fs::path(path).parent_path(), "/tmp");
  std::string dump = ReadFile(path);
  EXPECT_NE(dump.find("live tcp relays: 1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("live udp flows: 1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("tcp connection [127.0.0.1:"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" -> 127.0.0.1:80] waiting on relaying"), std::string::npos) << dump;
  EXPECT_NE(dump.find("relaying"), std::string::npos);
  EXPECT_NE(dump.find("thread "), std::string::npos);

  // The relay in progress kept working across the dump.
  ASSERT_TRUE(SendAll(client.get(), "still"));
  EXPECT_EQ(RecvExact(client.get(), 5), "still");
}

TEST(Diagnostics, UnwritableTmpIsLoggedAndServiceGoesOn) {
  ASSERT_TRUE(PrivateTmp(true));
  FakeMonitor monitor;
  TcpEchoServer echo(8080);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  Info info = RequestInfo(service);
  EXPECT_EQ(info.dump.message, "failed to create log file");
  EXPECT_EQ(info.dump.level, "ERROR");
  Fd client = TcpConnect(kServicePort);
  ASSERT_TRUE(SendAll(client.get(), WithHeader(8080, "alive")));
  EXPECT_EQ(RecvExact(client.get(), 5), "alive");
}

TEST(Diagnostics, PlantedSymlinkIsNotFollowed) {
  ASSERT_TRUE(PrivateTmp(false));
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  const fs::path victim = "/tmp/victim";
  std::ofstream(victim) << "keep me";
  std::time_t now = std::time(nullptr);
  for (int ahead = 0; ahead <= 2; ++ahead) {
    fs::create_symlink(victim, "/tmp/ondavel-" + std::to_string(now + ahead) + ".log");
  }
  Info info = RequestInfo(service);
  EXPECT_EQ(info.dump.message, "failed to create log file");
  EXPECT_EQ(ReadFile(victim), "keep me");
  // A burst of signals never yields more than one report each, and the service stays up. (Whether
  // they fold into one further dump depends on the dump still running when they arrive; one that
  // fails on a planted link is over at once.)
  for (int i = 0; i < 5; ++i) service.Signal(SIGUSR1);
  ASSERT_TRUE(RequestInfo(service, 2).status.message == "forwarder info");
  usleep(300000);
  EXPECT_LE(service.LinesWithMessage("forwarder info").size(), 7u);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
}

// What another local user may leave at the dump's predictable name: the dump must neither wait on it
// (a FIFO without a reader blocks a plain open for good) nor write into it.
struct PlantedCase {
  std::string name;
  std::function<void(const fs::path&)> plant;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticsPlanted : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(DiagnosticsPlanted, IsRefusedAndLaterDumpsGoOn) {
  ASSERT_TRUE(PrivateTmp(false));
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady());
  std::vector<fs::path> planted;
  std::time_t now = std::time(nullptr);
  for (int ahead = 0; ahead <= 3; ++ahead) {
    planted.push_back("/tmp/ondavel-" + std::to_string(now + ahead) + ".log");
    GetParam().plant(planted.back());
  }
  for (std::size_t n = 1; n <= 2; ++n) {
    Info info = RequestInfo(service, n);
    EXPECT_EQ(info.status.message, "forwarder info") << n;
    EXPECT_EQ(info.ports.message, "qemu hostfwd port info") << n;
    EXPECT_EQ(info.dump.message, "failed to create log file") << n;
  }
  for (const fs::path& p : planted) {
    if (fs::is_regular_file(p)) {
      EXPECT_EQ(ReadFile(p), "not yours") << p;
    }
    fs::remove(p);  // a later test of this process may share the /tmp
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheDumpName, DiagnosticsPlanted,
    ::testing::Values(PlantedCase{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
                      PlantedCase{"OthersFile",
                                  [](const fs::path& p) {
                                    std::ofstream(p) << "not yours";
                                    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                                  }},
                      PlantedCase{"HardLinkToOwnFile",
                                  [](const fs::path& p) {
                                    const fs::path victim = p.string() + ".victim";
                                    std::ofstream(victim) << "not yours";
                                    fs::create_hard_link(victim, p);
                                  }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ondavel::testing
