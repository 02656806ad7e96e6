// The road a user of README.md's "Use it with your VM" takes: QEMU started with exactly the options
// of that section's command block (read from the README), the service started before QEMU, and the
// checks the section suggests. ONDAVEL_TEST_PREFIX=DIR runs the installed programs
// (DIR/sbin/ondavel, DIR/bin/ondavel-connect) instead of the built ones.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/loopback_peers.hpp"
#include "support/netns.hpp"
#include "support/private_tmp.hpp"
#include "support/qemu_process.hpp"
#include "support/service_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServicePort = protocol::kServicePort;
constexpr const char* kServiceAddr = "192.0.2.1";

// The option/value pairs of the first ```sh block of the section, without the line that names the
// program and the user's own options.
std::vector<std::pair<std::string, std::string>> ReadmeQemuOptions() {
  std::ifstream readme(ONDAVEL_SOURCE_DIR "/README.md");
  std::vector<std::string> words;
  bool inSection = false, inBlock = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("## ")) {
      if (inSection) break;
      inSection = line == "## Use it with your VM";
    } else if (inSection && line.starts_with("```")) {
      if (inBlock) break;
      inBlock = line == "```sh";
    } else if (inBlock && !line.starts_with("qemu-system")) {
      std::istringstream split(line);
      for (std::string w; split >> w;) {
        if (w != "\\") words.push_back(w);
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) pairs.emplace_back(words[i], words[i + 1]);
  if (words.size() % 2) pairs.emplace_back(words.back(), "");
  return pairs;
}

std::string Program(const char* installedPath, const char* built) {
  const char* prefix = std::getenv("ONDAVEL_TEST_PREFIX");
  return prefix && *prefix ? std::string(prefix) + "/" + installedPath : built;
}

// The guest's kernel, initrd and console stay; its network, NIC and monitor become the README's.
void UseReadmeOptions(QemuOptions& options, const std::vector<std::pair<std::string, std::string>>& readme) {
  auto& extra = options.extraArgs;
  auto device = std::find(extra.begin(), extra.end(), "-device");
  if (device != extra.end()) extra.erase(device, device + 2);
  for (const auto& [option, value] : readme) {
    if (option == "-netdev") {
      options.netdev = value;
    } else if (option == "-qmp") {
      options.qmp = value;
    } else {
      extra.insert(extra.end(), {option, value});
    }
  }
}

TEST(ReadmeRoad, ServiceBeforeQemuThenTheReadmeChecks) {
  ASSERT_TRUE(PrivateTmp(false));
  // QEMU listens with backlog 1; SYN cookies turn a connect burst into resets (guest/README.md).
  std::ofstream("/proc/sys/net/ipv4/tcp_syncookies") << "0\n";
  const auto readme = ReadmeQemuOptions();
  std::vector<std::string> names;
  for (const auto& [option, value] : readme) names.push_back(option);
  ASSERT_EQ(names, (std::vector<std::string>{"-netdev", "-device", "-qmp"}));

  ProcessOptions serviceOptions;
  serviceOptions.binary = Program("sbin/ondavel", ONDAVEL_BIN);
  ServiceProcess service(serviceOptions);
  ASSERT_TRUE(service.WaitReady()) << service.Output();

  // No QEMU yet: the client is closed at once and the service goes on.
  {
    Fd early = TcpConnect(kServicePort);
    ASSERT_TRUE(early.valid());
    ASSERT_TRUE(SendAll(early.get(), WithHeader(22, "early")));
    EXPECT_EQ(RecvExact(early.get(), 1, 10s), "");
    EXPECT_TRUE(WaitClosed(early.get(), 1s));
    auto refused = service.WaitForMessage("fail to connect to Qemu HMP");
    ASSERT_TRUE(refused) << service.Output();
    EXPECT_EQ(refused->Field("error"), "Connection refused");
  }

  GuestQemu guest(kGuestDir, [&](QemuOptions& o) { UseReadmeOptions(o, readme); });
  ASSERT_TRUE(guest.Boot()) << guest.Describe();

  // The README's check: the client through the service to guest port 22 (the test guest echoes).
  ProcessOptions client;
  client.binary = "/bin/sh";
  client.args = {"-c", "printf 'hello through 22\\n' | \"$0\" 127.0.0.1 22",
                 Program("bin/ondavel-connect", ONDAVEL_CONNECT_BIN)};
  ServiceProcess session(client);
  EXPECT_EQ(session.WaitExit(30s), 0) << session.Output();
  EXPECT_EQ(session.Output(), "hello through 22\n");

  // UDP from another namespace, whose source port 53 names the guest port.
  PeerNamespace peer(kServiceAddr, "192.0.2.2");
  ASSERT_TRUE(peer.Ready());
  Fd udp;
  peer.Run([&] { udp = UdpSocket(53, "0.0.0.0"); });
  ASSERT_TRUE(SendTo(udp.get(), "udp through 53", kServicePort, kServiceAddr));
  auto reply = RecvFrom(udp.get(), 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "udp through 53");
  EXPECT_EQ(reply->fromPort, kServicePort);

  service.Signal(SIGUSR1);
  auto ports = service.WaitForMessage("qemu hostfwd port info");
  ASSERT_TRUE(ports) << service.Output();
  EXPECT_EQ(ports->fields.dump(), R"({"tcp":[22],"udp":[53]})");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0);
  EXPECT_TRUE(guest.Running()) << guest.Describe();
}

}  // namespace
}  // namespace ondavel::testing
