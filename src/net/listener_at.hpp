// Which socket a connection or datagram to a local address and port reaches now, asked of the
// kernel's socket diagnostics: it tells the socket QEMU listens on for a rule from another
// program's that took the port after QEMU let it go.
#pragma once

#include <cstdint>

#include <asio/ip/address_v4.hpp>

#include "net/proto.hpp"

namespace ondavel::net {

struct ListenerAt {
  enum class State { Found, None, Unknown };  // Unknown: the kernel could not be asked
  State state = State::Unknown;
  std::uint64_t inode = 0;  // the socket's own number, for the life of the socket

  bool operator==(const ListenerAt&) const = default;
};

// Keeps one diagnostics socket open, so that a look-up costs one send and one receive.
class ListenerFinder {
 public:
  ListenerFinder() = default;
  ~ListenerFinder();
  ListenerFinder(const ListenerFinder&) = delete;
  ListenerFinder& operator=(const ListenerFinder&) = delete;

  ListenerAt Find(Proto proto, const asio::ip::address_v4& addr, std::uint16_t port);

 private:
  void reset();
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace ondavel::net
