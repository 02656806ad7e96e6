/*
 * Turns addresses and ports into text; AddrText unmaps the address first, and JoinHostPort decides
 * on brackets.
 */
#include "net/address.hpp"

namespace ondavel::net {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The 3 covers both brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  out.append(port);
  return out;
}

std::string LoopbackText(int port) { return JoinHostPort("127.0.0.1", std::to_string(port)); }

asio::ip::address Unmapped(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string AddrText(const asio::ip::address& addr, std::uint16_t port) {
  asio::ip::address a = Unmapped(addr);
  std::string host = a.to_string();
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace ondavel::net
