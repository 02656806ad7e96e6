#pragma once

#include <functional>
#include <string>

namespace ondavel::testing {

// Moves this process into a new network namespace with only `lo` up, so fixed ports never clash
// with other tests. Returns false when that is not permitted (not root).
bool EnterOwnNetworkNamespace();

// A second network namespace joined to this process's own by a veth pair: `localAddr`/24 here,
// `peerAddr`/24 there (192.0.2.0/24 stays inside the test). A socket made inside Run() belongs to
// the peer namespace, e.g. a UDP client whose source port must stay free on this side.
class PeerNamespace {
 public:
  explicit PeerNamespace(std::string localAddr = "192.0.2.1", std::string peerAddr = "192.0.2.2");
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // Both ends are configured and up.
  bool Ready() const { return ready_; }
  // Runs `fn` on a thread that has entered the peer namespace, and waits for it.
  void Run(const std::function<void()>& fn) const;

 private:
  int nsFd_ = -1;
  bool ready_ = false;
};

}  // namespace ondavel::testing
