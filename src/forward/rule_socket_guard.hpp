// Keeps datagrams away from QEMU's own forward sockets. A reply sent to the socket of a UDP rule goes
// into the guest, whose answer QEMU sends back to the service from that socket: taken for a client
// datagram, it would go round between the service and QEMU for ever. Such a socket sits on a local
// address (loopback or one of the namespace's) at the host port of a rule, on every address or on
// that one; a real client there cannot exist, since QEMU holds the address and port.
#pragma once

#include <functional>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "log/logger.hpp"
#include "net/local_address.hpp"

namespace ondavel::forward {

// True when a UDP rule known now has QEMU listen at this address and host port.
using RuleListensAt = std::function<bool(const asio::ip::address& addr, int hostPort)>;

class RuleSocketGuard {
 public:
  // With no `listensAt`, nothing is refused.
  RuleSocketGuard(RuleListensAt listensAt, log::Logger& logger) : listensAt_(std::move(listensAt)), logger_(logger) {}

  // True (and counted as dropped, and said at Debug) when `peer` is one of QEMU's forward sockets:
  // the `count` datagrams from or to it must go nowhere. Asks the registry only for local peers.
  bool Refuses(const asio::ip::udp::endpoint& peer, std::size_t count = 1);

 private:
  RuleListensAt listensAt_;
  log::Logger& logger_;
  net::LocalAddresses local_;
};

}  // namespace ondavel::forward
