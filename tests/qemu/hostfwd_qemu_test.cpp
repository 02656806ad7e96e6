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

#include "qemu/hostfwd.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/qemu_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool TcpConnects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool Listed(const std::string& usernet, const std::string& network, int port) {
  return qemu::UsernetListsRule(usernet, network, port, "20.20.20.21", port);
}

class QemuHostFwdTest : public ::testing::Test {
 protected:
  void SetUp() override { StartQemu(); }

  void StartQemu() {
    qemu.reset();
    qemu = std::make_unique<QemuProcess>();
    ASSERT_TRUE(qemu->WaitForQmp()) << qemu->Output();
  }

  std::unique_ptr<qemu::QemuHostFwd> NewRegistry() { return *qemu::NewQemuHostFwdService(io.get_executor()); }

  bool Request(qemu::QemuHostFwd& registry, std::string_view network, int port) {
    return Await(io, qemu::MakeHostForwardCallback(registry, "20.20.20.21")(network, port), 15s);
  }

  // "info usernet" through a session of its own.
  std::string Usernet() {
    auto qmp = *qemu::NewSocketQmp(io.get_executor(), "tcp", "127.0.0.1:49200");
    EXPECT_FALSE(Await(io, qmp->Connect()));
    auto table = Await(io, qmp->Execute("info", {"usernet"}));
    EXPECT_FALSE(Await(io, qmp->Disconnect()));
    return table.value_or("");
  }

  asio::io_context io;
  LogCapture logs;
  std::unique_ptr<QemuProcess> qemu;
  std::unique_ptr<qemu::QemuHostFwd> hostfwd = NewRegistry();
};

TEST_F(QemuHostFwdTest, MadeRuleListensOnLoopback) {
  ASSERT_FALSE(TcpConnects(8080));
  std::vector<double> sessionsMs;
  for (int port : {8080, 8081, 8082, 8083, 8084}) {
    auto start = Clock::now();
    ASSERT_TRUE(Request(*hostfwd, "tcp", port));
    sessionsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ASSERT_TRUE(Request(*hostfwd, "udp", 5353));

  EXPECT_TRUE(TcpConnects(8080));
  EXPECT_EQ(Hold(SOCK_DGRAM, 5353), -1);  // QEMU holds the UDP port
  std::string usernet = Usernet();
  EXPECT_TRUE(Listed(usernet, "tcp", 8080)) << usernet;
  EXPECT_TRUE(Listed(usernet, "udp", 5353)) << usernet;
  EXPECT_TRUE(logs.LinesWithMessage("failed to execute hostfwd_add").empty());

  std::ranges::sort(sessionsMs);
  RecordProperty("median_session_ms", std::to_string(sessionsMs[sessionsMs.size() / 2]));
  RecordProperty("max_session_ms", std::to_string(sessionsMs.back()));
}

// This service restarted while QEMU kept running: QEMU refuses the rule it already holds.
TEST_F(QemuHostFwdTest, RuleQemuAlreadyHoldsCountsAsMade) {
  ASSERT_TRUE(Request(*hostfwd, "tcp", 8080));
  ASSERT_TRUE(Request(*hostfwd, "udp", 5353));

  auto restarted = NewRegistry();
  EXPECT_TRUE(Request(*restarted, "tcp", 8080));
  EXPECT_TRUE(Request(*restarted, "udp", 5353));
  EXPECT_TRUE(restarted->Forwarded("tcp", 8080));
  EXPECT_TRUE(logs.LinesWithMessage("failed to execute hostfwd_add").empty());
  auto refused = logs.WaitForLine([](const LogLine& l) {
    return l.message == "hmp over qmp executed" &&
           l.Field("resp") == "Could not set up host forwarding rule 'tcp::8080-20.20.20.21:8080'\r\n";
  });
  EXPECT_TRUE(refused);
}

TEST_F(QemuHostFwdTest, PortHeldByAnotherProcessIsAFailure) {
  for (auto [network, type] : {std::pair{"tcp", SOCK_STREAM}, std::pair{"udp", SOCK_DGRAM}}) {
    SCOPED_TRACE(network);
    int held = Hold(type, 8090);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(Request(*hostfwd, network, 8090));
    EXPECT_FALSE(hostfwd->Forwarded(network, 8090));
    auto failure = logs.WaitForLine([&](const LogLine& l) {
      return l.message == "failed to execute hostfwd_add" && l.Field("error").find(std::string(network) + "::8090") != std::string::npos;
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Field("error"),
              "Could not set up host forwarding rule '" + std::string(network) + "::8090-20.20.20.21:8090'");
    close(held);
  }
}

TEST_F(QemuHostFwdTest, AfterQemuRestartsAForgottenRuleIsMadeAgain) {
  ASSERT_TRUE(Request(*hostfwd, "tcp", 8080));
  ASSERT_TRUE(TcpConnects(8080));

  StartQemu();
  EXPECT_FALSE(TcpConnects(8080));
  qemu::MakeHostForgetCallback(*hostfwd)("tcp", 8080);
  EXPECT_TRUE(Request(*hostfwd, "tcp", 8080));
  EXPECT_TRUE(TcpConnects(8080));
  EXPECT_TRUE(Listed(Usernet(), "tcp", 8080));
}

TEST(QemuUnixMonitor, RunsCommandsOverAUnixSocket) {
  char dir[] = "/tmp/ondavel-qmp-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/qmp.sock";
  {
    QemuOptions options;
    options.qmp = "unix:" + path + ",server=on,wait=off";
    QemuProcess qemu(options);
    ASSERT_TRUE(qemu.WaitForQmp()) << qemu.Output();

    asio::io_context io;
    auto qmp = *qemu::NewSocketQmp(io.get_executor(), "unix", path);
    ASSERT_FALSE(Await(io, qmp->Connect()));
    auto made = Await(io, qmp->Execute("hostfwd_add", {"tcp::8080-20.20.20.21:8080"}));
    auto usernet = Await(io, qmp->Execute("info", {"usernet"}));
    EXPECT_FALSE(Await(io, qmp->Disconnect()));
    ASSERT_TRUE(made && usernet);
    EXPECT_EQ(*made, "");
    EXPECT_TRUE(Listed(*usernet, "tcp", 8080)) << *usernet;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondavel::testing
