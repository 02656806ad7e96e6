// Holds as many TCP relays open through the service as its descriptor limit allows, checks every one
// still answers, and that closing them leaves no descriptor or memory behind. The service, the echo
// target and this load generator are separate processes, each with its own descriptor limit.
//   load_relays [relays]            (default: what the service's limit allows)
//   load_relays target PORT         (the echo target; started by the former)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_monitor.hpp"
#include "loopback_peers.hpp"
#include "netns.hpp"
#include "process_stats.hpp"
#include "protocol.hpp"
#include "service_process.hpp"

using namespace ondavel::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kServicePort = ondavel::protocol::kServicePort;
constexpr std::uint16_t kTargetPort = 8080;
constexpr long kServiceFiles = 19500;  // each relay takes two, plus the service's own handful
constexpr long kPeerFiles = 10000;
constexpr auto kRunLimit = std::chrono::seconds(240);

long HardFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_max);
}

void SetFileLimit(long n) {
  rlimit lim{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
  setrlimit(RLIMIT_NOFILE, &lim);
}

// One thread, epoll: echoes every byte on every connection.
int RunTarget(std::uint16_t port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4096) != 0) return 1;
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::printf("target ready\n");
  std::fflush(stdout);
  std::vector<epoll_event> events(256);
  char buf[4096];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          epoll_event cev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      // The messages are small: the socket takes the whole echo.
      if (r > 0 && send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) == r) continue;
      if (r < 0 && errno == EAGAIN) continue;
      close(fd);
    }
  }
}

bool SendMessage(int fd, int id) {
  char msg[16];
  std::snprintf(msg, sizeof msg, "relay%010d", id);
  return SendAll(fd, std::string(msg, 15));
}

// Reads the 15-byte answer of every connection; returns how many came back intact.
long ReadAnswers(const std::vector<Fd>& conns, Clock::time_point deadline) {
  std::vector<std::string> got(conns.size());
  std::vector<pollfd> pending;
  std::vector<std::size_t> index;
  long intact = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    pending.push_back({conns[i].get(), POLLIN, 0});
    index.push_back(i);
  }
  while (!pending.empty() && Clock::now() < deadline) {
    if (poll(pending.data(), pending.size(), 1000) <= 0) continue;
    std::vector<pollfd> still;
    std::vector<std::size_t> stillIndex;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      std::size_t i = index[k];
      bool done = false;
      if (pending[k].revents) {
        char buf[64];
        ssize_t r = recv(pending[k].fd, buf, 15 - got[i].size(), MSG_DONTWAIT);
        if (r > 0) got[i].append(buf, static_cast<std::size_t>(r));
        done = r == 0 || (r < 0 && errno != EAGAIN) || got[i].size() == 15;
      }
      if (done) {
        char want[16];
        std::snprintf(want, sizeof want, "relay%010d", static_cast<int>(i));
        intact += got[i] == std::string(want, 15);
      } else {
        still.push_back(pending[k]);
        stillIndex.push_back(i);
      }
    }
    pending.swap(still);
    index.swap(stillIndex);
  }
  return intact;
}

struct Sample {
  long rssKb;
  int fds;
};

Sample Measure(pid_t pid) { return {ResidentKb(pid), OpenFds(pid)}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "target") == 0) return RunTarget(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (!EnterOwnNetworkNamespace()) {
    std::fprintf(stderr, "needs root for a network namespace of its own\n");
    return 2;
  }
  const long serviceFiles = std::min(kServiceFiles, HardFileLimit());
  long wanted = argc > 1 ? std::atol(argv[1]) : (serviceFiles - 100) / 2;
  const auto deadline = Clock::now() + kRunLimit;

  FakeMonitor monitor;
  ProcessOptions targetOptions;
  targetOptions.binary = "/proc/self/exe";
  targetOptions.args = {"target", std::to_string(kTargetPort)};
  targetOptions.openFileLimit = std::min(kPeerFiles, HardFileLimit());
  ServiceProcess target(targetOptions);
  for (int i = 0; i < 100 && target.Output().find("target ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProcessOptions serviceOptions;
  serviceOptions.openFileLimit = serviceFiles;
  ServiceProcess service(serviceOptions);
  if (!service.WaitReady()) return 2;
  // Only now: the children must not inherit the lower limit.
  SetFileLimit(std::min(kPeerFiles, HardFileLimit()));
  {  // the rule is made once, before the load
    Fd first = TcpConnect(kServicePort);
    SendAll(first.get(), WithHeader(kTargetPort, "warm"));
    if (RecvExact(first.get(), 4) != "warm") return 2;
  }
  // The first dump opens what later dumps reuse; it must not count as left behind.
  if (!TakeDump(service)) return 2;
  const Sample before = Measure(service.Pid());

  // Two rounds: the allocator keeps what the first freed, so a leak shows as growth in the second.
  struct Round {
    long opened = 0, answered = 0, relaysLeft = -1;
    Sample held{}, after{};
  } rounds[2];
  for (Round& r : rounds) {
    std::vector<Fd> conns;
    conns.reserve(static_cast<std::size_t>(wanted));
    while (static_cast<long>(conns.size()) < wanted && Clock::now() < deadline) {
      Fd c = TcpConnect(kServicePort);
      if (!c.valid() || !SendAll(c.get(), WithHeader(kTargetPort))) break;
      conns.push_back(std::move(c));
    }
    // Every relay answers while all are held.
    for (std::size_t i = 0; i < conns.size(); ++i) SendMessage(conns[i].get(), static_cast<int>(i));
    r.answered = ReadAnswers(conns, deadline);
    r.held = Measure(service.Pid());
    r.opened = static_cast<long>(conns.size());
    conns.clear();
    r.after = Measure(service.Pid());
    while (r.after.fds > before.fds && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      r.after = Measure(service.Pid());
    }
    auto dump = TakeDump(service);
    r.relaysLeft = dump ? DumpCount(*dump, "live tcp relays") : -1;
    r.after = Measure(service.Pid());
  }
  const bool acceptFailed = !service.LinesWithMessage("accept failed").empty();

  bool ok = !acceptFailed;
  long lost = 0;
  std::printf("service limit            %ld files\n", serviceFiles);
  std::printf("before                   %d fds, %ld KiB RSS\n", before.fds, before.rssKb);
  for (const Round& r : rounds) {
    const long n = r.answered;
    std::printf("round                    %ld of %ld relays held, %ld answering\n", r.opened, wanted, n);
    std::printf("  held                   %d fds, %ld KiB RSS, %.2f KiB per relay\n", r.held.fds, r.held.rssKb,
                n ? static_cast<double>(r.held.rssKb - before.rssKb) / static_cast<double>(n) : 0.0);
    std::printf("  after close            %d fds, %ld KiB RSS, %ld relays left\n", r.after.fds, r.after.rssKb,
                r.relaysLeft);
    lost += (r.opened - r.answered) * 15;
    ok &= r.opened == wanted && r.answered == wanted && r.after.fds == before.fds && r.relaysLeft == 0;
  }
  // Within 2 %: what the allocator keeps is reused, nothing accumulates.
  const long growth = rounds[1].after.rssKb - rounds[0].after.rssKb;
  ok &= growth * 50 < rounds[0].after.rssKb;
  std::printf("RSS growth, round 2      %ld KiB\n", growth);
  std::printf("accept failures          %s\n", acceptFailed ? "yes" : "none");
  std::printf("bytes lost               %ld\n", lost);
  return ok ? 0 : 1;
}
