// Every TCP connection the service accepts or opens: no Nagle delay; keep-alive after 15 s idle,
// every 15 s, dropped after 9 unanswered probes. Linux copies them from a listener to the sockets it
// accepts.
#pragma once

#include <asio/ip/tcp.hpp>

#include "runtime/error.hpp"

namespace ondavel::net {

inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;

runtime::MaybeError ApplyTcpSettings(int fd);
inline runtime::MaybeError ApplyTcpSettings(asio::ip::tcp::socket& socket) {
  return ApplyTcpSettings(socket.native_handle());
}

}  // namespace ondavel::net
