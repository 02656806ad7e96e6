// A socket address of either family from its text, for tests that speak through raw sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace ondavel::testing {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // An IPv6 address when `host` holds a colon, else IPv4.
  static SockAddr Of(const std::string& host, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string Host() const;
};

}  // namespace ondavel::testing
