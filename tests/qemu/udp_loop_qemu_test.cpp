// One datagram spoofed from a local address at the host port of a UDP rule, beside the booted test
// guest (UDP echo on 5353): QEMU's rule socket would send the guest's echo back to the service, and
// the service would take it for a client's. Nothing goes round: QEMU stays idle, the loopback
// carries the datagram no more, and real clients are served.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/loopback_peers.hpp"
#include "support/netns.hpp"
#include "support/process_stats.hpp"
#include "support/qemu_process.hpp"
#include "support/service_process.hpp"

namespace ondavel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kServicePort = protocol::kServicePort;

// Counts the frames on `lo` that carry `marker`, from a given time on.
class MarkerWatch {
 public:
  explicit MarkerWatch(std::string marker) : marker_(std::move(marker)) {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~MarkerWatch() {
    stopping_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  void CountFrom(Clock::time_point t) { from_ = t.time_since_epoch().count(); }
  int Total() const { return total_; }
  int Counted() const { return counted_; }

 private:
  void run() {
    std::string frame(70000, '\0');
    while (!stopping_ && ok_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      // Each frame on lo is seen twice (out and in): counted as one.
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (std::string_view(frame.data(), static_cast<std::size_t>(n)).find(marker_) == std::string_view::npos) continue;
      ++total_;
      if (Clock::now().time_since_epoch().count() >= from_) ++counted_;
    }
  }

  std::string marker_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> from_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<int> total_{0};
  std::atomic<int> counted_{0};
  std::thread thread_;
};

TEST(UdpLoopQemu, SpoofedDatagramFromARuleSocketLeavesQemuIdle) {
  std::ofstream("/proc/sys/net/ipv4/tcp_syncookies") << "0\n";
  GuestQemu guest;
  ASSERT_TRUE(guest.Boot()) << guest.Describe();
  PeerNamespace peer("192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(peer.Ready());
  ServiceProcess service;
  ASSERT_TRUE(service.WaitReady()) << service.Output();
  Fd client;
  peer.Run([&] { client = UdpSocket(5353, "0.0.0.0"); });
  auto answered = [&](const std::string& data) {
    if (!SendTo(client.get(), data, kServicePort, "192.0.2.1")) return false;
    auto reply = RecvFrom(client.get());
    return reply && reply->data == data && reply->fromPort == kServicePort;
  };

  const std::string marker = "ONDAVEL-LOOP-MARKER";
  MarkerWatch watch(marker);
  ASSERT_TRUE(watch.Ok());
  ASSERT_TRUE(SendSpoofed("127.0.0.2", 5353, "127.0.0.1", kServicePort, marker));
  const auto sent = Clock::now();
  watch.CountFrom(sent + 1s);
  std::this_thread::sleep_for(1s);  // the first second may carry it once or twice
  const auto cpuBefore = CpuTime(guest.Pid());
  std::this_thread::sleep_for(5s);  // the window measured: a loop shows within it
  const auto cpuSpent = CpuTime(guest.Pid()) - cpuBefore;

  RecordProperty("qemu_cpu_ms_in_5s", std::to_string(cpuSpent.count()));
  RecordProperty("frames_with_marker", std::to_string(watch.Total()));
  EXPECT_EQ(watch.Counted(), 0) << watch.Total() << " frames carried it in all";
  EXPECT_LT(watch.Total(), 8);
  EXPECT_LT(cpuSpent, 1000ms) << "QEMU busy after one datagram";
  EXPECT_TRUE(answered("real client"));
  EXPECT_FALSE(service.WaitExit(0ms)) << service.Output();
}

}  // namespace
}  // namespace ondavel::testing
