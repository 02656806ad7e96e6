// Whether an address belongs to this host: the loopback network or an address of one of the
// network namespace's interfaces.
#pragma once

#include <chrono>
#include <vector>

#include <asio/ip/address.hpp>

namespace ondavel::net {

// Asks the kernel each time (getifaddrs): for the rare check.
bool IsLocalAddress(const asio::ip::address& addr);

// The same answer from a copy of the interfaces' addresses that is read again when it is older than
// `maxAge`: for checks on the path of every datagram.
class LocalAddresses {
 public:
  explicit LocalAddresses(std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1)) : maxAge_(maxAge) {}
  bool Contains(const asio::ip::address& addr);

 private:
  std::chrono::steady_clock::duration maxAge_;
  std::chrono::steady_clock::time_point readAt_{};
  bool read_ = false;
  std::vector<asio::ip::address> addrs_;
};

}  // namespace ondavel::net
