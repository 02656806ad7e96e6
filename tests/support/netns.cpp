#include "netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace ondavel::testing {

namespace {

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool EnterOwnNetworkNamespace() { return unshare(CLONE_NEWNET) == 0 && LoopbackUp(); }

PeerNamespace::PeerNamespace(std::string localAddr, std::string peerAddr) {
  bool up = false;
  // unshare() on a thread of its own moves only that thread; the descriptor keeps the namespace.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    nsFd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    up = LoopbackUp();
  }).join();
  if (nsFd_ < 0 || !up) return;
  const std::string peerNs = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nsFd_);
  const std::string here = "ip link add ondavel-l type veth peer name ondavel-p netns " + peerNs +
                           " && ip addr add " + localAddr + "/24 dev ondavel-l && ip link set ondavel-l up";
  const std::string there = "ip addr add " + peerAddr + "/24 dev ondavel-p && ip link set ondavel-p up";
  if (std::system(here.c_str()) != 0) return;
  int status = -1;
  Run([&] { status = std::system(there.c_str()); });  // the child of system() inherits the namespace
  ready_ = status == 0;
}

PeerNamespace::~PeerNamespace() {
  // The namespace, and with it the veth pair, goes with its last user, but only some time later:
  // removed here at once, so that the next test of this process can make its own pair.
  if (ready_) (void)std::system("ip link del ondavel-l 2>/dev/null");
  if (nsFd_ >= 0) close(nsFd_);
}

void PeerNamespace::Run(const std::function<void()>& fn) const {
  std::thread([&] {
    if (setns(nsFd_, CLONE_NEWNET) == 0) fn();
  }).join();
}

}  // namespace ondavel::testing
