/*
 * Answers loopback at once and compares other addresses with those getifaddrs lists.
 * IsLocalAddress reads that list for each such check, while LocalAddresses keeps a copy between
 * calls.
 */
#include "net/local_address.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "net/address.hpp"

namespace ondavel::net {

namespace {

std::vector<asio::ip::address> interfaceAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // A failure looks like a host without interfaces: only loopback then counts as local.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) {
  // The scope id is left out, since == compares it too: fe80::1 with scope 2 would differ from
  // fe80::1 with scope 0.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

bool IsLocalAddress(const asio::ip::address& addr) {
  const asio::ip::address plain = Unmapped(addr);
  if (plain.is_loopback()) return true;
  return std::ranges::any_of(interfaceAddresses(), [&](const auto& a) { return sameHost(a, plain); });
}

bool LocalAddresses::Contains(const asio::ip::address& addr) {
  const asio::ip::address plain = Unmapped(addr);
  if (plain.is_loopback()) return true;
  const auto now = std::chrono::steady_clock::now();
  // The flag forces the first read whatever the clock says. With a maxAge of one second, an
  // address added 0.4 s after a read can go unseen for another 0.6 s; a failed read's empty list
  // stays as long.
  if (!read_ || now - readAt_ >= maxAge_) {
    addrs_ = interfaceAddresses();
    readAt_ = now;
    read_ = true;
  }
  return std::ranges::any_of(addrs_, [&](const auto& a) { return sameHost(a, plain); });
}

}  // namespace ondavel::net
